#pragma once
// Where the engine finds ADB. The path may not exist: the engine then still serves its
// pages, and phone features wait for ADB.

#include <filesystem>
#include <string_view>

namespace oxae {

// PHONE_ADB (surrounding double quotes removed) when it names a file, otherwise the adb
// program on PATH, otherwise where the Android SDK would keep it.
std::filesystem::path adbLocation(const std::filesystem::path& programFolder);

// The first file named program in the folders of PATH; empty when none.
std::filesystem::path findOnPath(std::string_view program);

}  // namespace oxae
