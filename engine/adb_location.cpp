/*
 * Looks for ADB in three places in turn: the PHONE_ADB variable, then each folder on PATH, then
 * platform-tools of an Android SDK folder. PATH is split on ';' on Windows and ':' elsewhere.
 */
#include "engine/adb_location.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/paths.h"

namespace oxae {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char pathSeparator = ';';
constexpr const char* adbName = "adb.exe";
#else
constexpr char pathSeparator = ':';
constexpr const char* adbName = "adb";
#endif

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool isFile(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

fs::path findOnPath(std::string_view program) {
  std::string folders = environment("PATH");
  std::size_t start = 0;
  // Using <= lets the entry after the final separator be tried. An empty PATH yields one empty
  // folder, which is skipped, and "a;;b" skips its empty middle entry.
  while (start <= folders.size()) {
    auto end = folders.find(pathSeparator, start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / program;
      if (isFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

fs::path adbLocation(const fs::path&) {
  std::string given = environment("PHONE_ADB");
  if (given.size() >= 2 && given.front() == '"' && given.back() == '"') given = given.substr(1, given.size() - 2);
  if (isFile(given)) return given;
  if (fs::path found = findOnPath(adbName); !found.empty()) return found;
  std::string sdk = environment("ANDROID_HOME");
  if (sdk.empty()) sdk = environment("ANDROID_SDK_ROOT");
  fs::path sdkFolder = sdk.empty() ? localAppData() / "Android" / "Sdk" : fs::path(sdk);
  // The SDK folder is ANDROID_HOME, then ANDROID_SDK_ROOT, then Android\Sdk under local app data.
  // This last path is returned whether or not the file exists.
  return sdkFolder / "platform-tools" / adbName;
}

}  // namespace oxae
