#include "engine/platform.h"

#include <unistd.h>

#include <system_error>

#include "base/child_process.h"
#include "engine/engine_log.h"

namespace oxae {
namespace fs = std::filesystem;

fs::path executableFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

long currentProcessId() { return static_cast<long>(::getpid()); }

void openInBrowser(const std::string& url) {
  // xdg-open may stay until the browser it starts ends; setsid -f leaves the browser
  // to the session, not to us.
  auto child = childProcess::start({"setsid", "-f", "xdg-open", url});
  if (!child || child->wait() != 0) logWarning("Browser tidak dapat dibuka: xdg-open tidak berjalan");
}

}  // namespace oxae
