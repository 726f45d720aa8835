#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/unique_handle.h"

extern char** environ;

namespace oxae {
namespace {

using descriptor = uniqueHandle<int, ::close, -1>;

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

// A child starts with an empty signal mask and default actions, whatever we have set up.
void cleanSignals(spawnSetup& setup, short extraFlags) {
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
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags);
}

std::vector<char*> argumentVector(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string systemError(const char* what, int code) {
  return std::string("child process: ") + what + ": " + std::strerror(code);
}

struct pipeEnds {
  descriptor read;
  descriptor write;
};

result<pipeEnds> makePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
  return pipeEnds{descriptor(ends[0]), descriptor(ends[1])};
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Wakes the wait when the context ends. The context's callback holds it too, so a
// cancel that races with the end of the run still writes into an open pipe.
struct wakePipe {
  pipeEnds ends;
};

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process:
// the signal is blocked for this thread during the write and a SIGPIPE the write raised
// is taken back before the mask is restored.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  ssize_t written = ::write(fd, data, size);
  int code = errno;
  if (written < 0 && code == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
    timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = code;
  return written;
}

// The started child of one captured run: killed (with its process group) and reaped on
// every way out that has not reaped it yet.
class runningChild {
 public:
  // glibc 2.36 declares pidfd_open without C linkage: the system call is made directly.
  explicit runningChild(pid_t pid) : pid_(pid), exitWatch_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~runningChild() {
    if (reaped_) return;
    kill();
    (void)reap();
  }
  runningChild(const runningChild&) = delete;
  runningChild& operator=(const runningChild&) = delete;

  // Descriptor that becomes readable when the child ends; -1 where the kernel has none.
  int exitWatch() const { return exitWatch_.get(); }

  // The group is ours alone and its id stays reserved until the leader is reaped.
  void kill() {
    if (reaped_) return;
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  }

  bool ended() const {
    siginfo_t info{};
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }

  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
  descriptor exitWatch_;
  bool reaped_ = false;
};

enum class drained { open, closed, overCap };

// Reads what the pipe holds now into out; closes it at its end.
drained drain(descriptor& pipe, std::string& out, std::size_t cap) {
  std::array<char, 16384> buffer;
  while (pipe) {
    ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
    if (got > 0) {
      if (out.size() + static_cast<std::size_t>(got) > cap) return drained::overCap;
      out.append(buffer.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return drained::open;
    pipe.reset();
  }
  return drained::closed;
}

}  // namespace

std::shared_ptr<childProcess> childProcess::start(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  auto argv = argumentVector(args);

  spawnSetup setup;
  cleanSignals(setup, 0);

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

result<capturedRun> runCaptured(const std::vector<std::string>& args, std::string_view input,
                                std::chrono::milliseconds timeLimit, const contextPtr& ctx, std::size_t outputCap) {
  using clock = std::chrono::steady_clock;
  if (args.empty()) return fail("child process: no program");
  const auto deadline = clock::now() + timeLimit;

  auto stdinPipe = makePipe();
  if (!stdinPipe) return std::unexpected(stdinPipe.error());
  auto stdoutPipe = makePipe();
  if (!stdoutPipe) return std::unexpected(stdoutPipe.error());
  auto stderrPipe = makePipe();
  if (!stderrPipe) return std::unexpected(stderrPipe.error());
  auto wake = std::make_shared<wakePipe>();
  if (auto made = makePipe(); made) {
    wake->ends = std::move(*made);
  } else {
    return std::unexpected(made.error());
  }
  setNonBlocking(wake->ends.read.get());
  setNonBlocking(wake->ends.write.get());

  spawnSetup setup;
  // A group of its own, so a time-out also ends what the child started (a shell's
  // commands); the ADB server daemonises into a session of its own and is not touched.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  cleanSignals(setup, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_adddup2(&setup.actions, stdinPipe->read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, stdoutPipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, stderrPipe->write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  auto argv = argumentVector(args);
  pid_t pid = 0;
  if (int failed = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ); failed != 0) {
    return fail(systemError(("cannot start " + args[0]).c_str(), failed));
  }
  runningChild child(pid);
  // Only the child holds these ends now: their closing is how we see its end of output.
  stdinPipe->read.reset();
  stdoutPipe->write.reset();
  stderrPipe->write.reset();

  descriptor toChild = std::move(stdinPipe->write);
  descriptor fromOut = std::move(stdoutPipe->read);
  descriptor fromErr = std::move(stderrPipe->read);
  setNonBlocking(toChild.get());
  setNonBlocking(fromOut.get());
  setNonBlocking(fromErr.get());
  if (input.empty()) toChild.reset();

  auto hook = ctx->onCancel([wake] {
    char byte = 1;
    (void)!::write(wake->ends.write.get(), &byte, 1);
  });
  scopeExit unhook([&] {
    if (hook != 0) ctx->forget(hook);
  });

  capturedRun run;
  std::size_t written = 0;
  bool ended = false;
  while (!ended) {
    if (ctx->done()) {
      child.kill();
      return std::unexpected(*ctx->err());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      child.kill();
      return fail(timeLimitText);
    }
    std::vector<pollfd> watched;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) watched.push_back({fd, events, 0});
    };
    watch(toChild.get(), POLLOUT);
    watch(fromOut.get(), POLLIN);
    watch(fromErr.get(), POLLIN);
    watch(wake->ends.read.get(), POLLIN);
    watch(child.exitWatch(), POLLIN);
    // Without an exit descriptor the end is checked a few times a second.
    auto wait = child.exitWatch() >= 0 ? left : std::min(left, std::chrono::milliseconds(50));
    int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(wait.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      int code = errno;
      child.kill();
      return fail(systemError("poll", code));
    }

    if (toChild) {
      while (written < input.size()) {
        ssize_t sent = writeWithoutSigpipe(toChild.get(), input.data() + written, input.size() - written);
        if (sent > 0) {
          written += static_cast<std::size_t>(sent);
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The child closed its input: what it did not read is not ours to force on it.
        written = input.size();
      }
      if (written == input.size()) toChild.reset();
    }

    ended = child.exitWatch() >= 0 ? false : child.ended();
    for (const auto& entry : watched) {
      if (entry.fd == child.exitWatch() && (entry.revents & POLLIN)) ended = true;
    }
    // After the end whatever the child wrote is already in the pipes: take it and stop,
    // without waiting for descendants that may still hold the write ends.
    if (drain(fromOut, run.out, outputCap) == drained::overCap || drain(fromErr, run.err, outputCap) == drained::overCap) {
      child.kill();
      return fail(outputCapText);
    }
  }
  run.exitCode = child.reap();
  return run;
}

}  // namespace oxae
