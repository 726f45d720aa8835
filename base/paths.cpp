#include "base/paths.h"

#include <cstdlib>
#include <system_error>

namespace oxae {
namespace fs = std::filesystem;

namespace {
fs::path fromVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? fs::path(value) : fs::path();
}
}  // namespace

fs::path localAppData() {
#ifdef _WIN32
  return fromVariable("LOCALAPPDATA");
#else
  if (auto data = fromVariable("XDG_DATA_HOME"); !data.empty()) return data;
  if (auto home = fromVariable("HOME"); !home.empty()) return home / ".local" / "share";
  return {};
#endif
}

fs::path userCacheFolder() {
  if (auto folder = localAppData(); !folder.empty()) return folder;
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

}  // namespace oxae
