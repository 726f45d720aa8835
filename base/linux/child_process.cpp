#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace oxae {
namespace {

// The spawn attributes and file actions of one start, released on every way out.
struct spawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;

  spawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

}  // namespace

std::shared_ptr<childProcess> childProcess::start(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  spawnSetup setup;
  // Threads here block the termination signals for a watcher of their own, and a mask
  // survives exec: without this a child could never be ended with SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  // An ignored signal stays ignored across exec as well.
  sigset_t every;
  sigfillset(&every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attributes, &every);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // GTK's warnings (no accessibility bus and the like) are noise in our output.
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Not every descriptor here is close-on-exec (Asio's sockets are not): a browser
  // started through xdg-open would otherwise hold our port after we have ended.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t pid = 0;
  int failed = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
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

}  // namespace oxae
