#pragma once
// The process log: lines appended to one file, each with a date-time prefix.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace oxae {

// Opens (creating, owner-only) the file in append mode and routes the log to it.
status openLog(const std::filesystem::path& path);
void closeLog();
// Appends one line "YYYY/MM/DD HH:MM:SS text"; does nothing while no log is open and no
// copy goes to the standard error stream.
void logLine(std::string_view text);
// Also writes every line to the standard error stream (a program whose output someone
// watches, such as the phone engine), whether or not a log file is open.
void copyLogToStandardError(bool on);

}  // namespace oxae
