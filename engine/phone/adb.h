#pragma once
// The ADB program: where it is, and how one command runs.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace oxae {

inline constexpr std::chrono::milliseconds adbDefaultLimit{25000};
inline constexpr const char* adbTimeoutText = "Operasi melewati batas waktu.";

// One ADB command: its arguments (without the program), what it reads on standard input
// and how long it may take.
struct adbCall {
  std::vector<std::string> args;
  std::string input;
  std::chrono::milliseconds limit = adbDefaultLimit;
  // When set, the run watches this context instead of the runner's: clean-up at shutdown
  // runs ADB after the runner's context has ended.
  contextPtr ctx;
};

// Runs one command and returns its standard output as UTF-8 (invalid bytes replaced).
// A time-out fails with adbTimeoutText, a non-zero exit with adbFailureText.
using adbRunner = std::function<result<std::string>(const adbCall&)>;

// The runner over the real program. Runs end early when ctx ends.
adbRunner makeAdbRunner(std::filesystem::path adb, contextPtr ctx = context::background());

// The error of a command that exited non-zero: the last 1600 characters of its error
// output, or of its output when that is empty, or "ADB gagal." when both are.
std::string adbFailureText(std::string_view out, std::string_view err);

// The text as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8Repaired(std::string_view bytes);
// The last count characters (code points) of UTF-8 text.
std::string lastCharacters(std::string_view text, std::size_t count);

// What findAdb looks at, replaceable by tests.
struct adbLookup {
  std::filesystem::path programFolder;
  // An environment variable; none when unset or empty.
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<bool(const std::filesystem::path&)> isFile;
  // Whether this ADB can pair over Wi-Fi (its help lists "pair").
  std::function<bool(const std::filesystem::path&)> canPair;
};

// The process environment and file system, and adbCanPair (base/adb_pair.h).
adbLookup systemAdbLookup(std::filesystem::path programFolder);

// The ADB program to use: the first existing file, able to pair, among PHONE_ADB (its
// surrounding quotes removed), the program folder's platform-tools, tools/platform-tools
// and vendor/platform-tools, ANDROID_HOME and ANDROID_SDK_ROOT with platform-tools, the
// user's Android SDK folder, and the program on PATH. When none is found, the SDK's
// place for it, which does not exist.
std::filesystem::path findAdb(const adbLookup& lookup);

}  // namespace oxae
