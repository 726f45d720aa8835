#pragma once
// What the engine needs of the operating system (engine/linux, engine/windows).

#include <chrono>
#include <filesystem>
#include <string>

namespace oxae {

// The folder of the running executable: the engine's program folder.
std::filesystem::path executableFolder();
long currentProcessId();
// Opens the address in the user's default browser; a failure is logged.
void openInBrowser(const std::string& url);
// True when "adb -s SERIAL get-state" succeeds within the limit; a slower ADB is ended.
bool adbGetStateSucceeds(const std::filesystem::path& adb, const std::string& serial, std::chrono::milliseconds limit);

}  // namespace oxae
