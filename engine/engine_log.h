#pragma once
// The engine's log lines: "date time LEVEL message", to the standard error stream and to
// bridge.log in the program folder (base/log.h does the writing).

#include <string_view>

namespace oxae {

void logInfo(std::string_view message);
void logWarning(std::string_view message);
void logError(std::string_view message);

}  // namespace oxae
