#include "engine/platform.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "base/child_process.h"
#include "base/signal.h"
#include "base/task.h"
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

bool adbGetStateSucceeds(const fs::path& adb, const std::string& serial, std::chrono::milliseconds limit) {
  auto child = childProcess::start({adb.string(), "-s", serial, "get-state"});
  if (!child) return false;
  auto exited = std::make_shared<signal>();
  auto code = std::make_shared<std::atomic<int>>(-1);
  task waiter("adb-get-state", [child, exited, code](const contextPtr&) {
    code->store(child->wait());
    exited->raise();
  });
  bool inTime = exited->waitFor(limit);
  if (!inTime) child->terminate();
  (void)waiter.stop();
  return inTime && code->load() == 0;
}

}  // namespace oxae
