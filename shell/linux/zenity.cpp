#include "shell/linux/zenity.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace oxae {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::shared_ptr<childProcess> childProcess::start(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // GTK's warnings (no accessibility bus and the like) are noise in the bridge's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return nullptr;
  return std::shared_ptr<childProcess>(new childProcess(pid));
}

childProcess::~childProcess() {
  // Never leave a zombie behind: a child nobody waited for is ended and reaped.
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (reaped) return;
  terminate();
  wait();
}

int childProcess::wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return code_;
  }
  // Wait without reaping first, so terminate() can still name the process safely.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (reaped_) return code_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return code_;
}

void childProcess::terminate() {
  std::lock_guard lock(mu_);
  if (!reaped_) kill(pid_, SIGTERM);
}

int runZenity(const std::vector<std::string>& args) {
  auto child = childProcess::start(args);
  if (!child) return -1;
  return child->wait();
}

}  // namespace oxae
