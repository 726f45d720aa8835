#pragma once
// The process log: lines appended to one file, each with a date-time prefix.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace oxae {

// Opens (creating, owner-only) the file in append mode and routes the log to it.
status openLog(const std::filesystem::path& path);
void closeLog();
// Appends one line "YYYY/MM/DD HH:MM:SS text"; does nothing while no log is open.
void logLine(std::string_view text);

}  // namespace oxae
