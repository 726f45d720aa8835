#pragma once
// Whether an ADB program can pair with a phone over Wi-Fi: both the bridge's launcher,
// choosing the ADB it hands the engine, and the engine, finding its own, pass over one
// that cannot (Debian's adb 29 has no "pair"; Google's current platform-tools do).

#include <filesystem>
#include <string_view>

namespace oxae {

// Whether "adb help" output lists the pair command.
bool helpListsPair(std::string_view help);

// Runs "adb help" (5 s at most) and looks for pair. On Windows, where only Google's
// platform-tools exist, every ADB can.
bool adbCanPair(const std::filesystem::path& adb);

}  // namespace oxae
