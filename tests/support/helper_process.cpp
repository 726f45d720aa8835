/*
 * Starts a test helper under a guard program and keeps the handles to talk to it and to end it.
 * start builds every pipe and the whole argument vector before fork. The child then execs the
 * guard with the test's pid, the write end of a report pipe and the helper's arguments, and the
 * parent reads the program's pid back as one decimal line from that pipe. The object owns the
 * guard's pid, which wait and the destructor reap, and the program's pid, which signal targets. It
 * also owns the parent ends of the stdin and stdout pipes, used by send and line.
 */
#include "tests/support/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace oxae {

namespace {

// Closes only an open descriptor and marks it closed, so a second call on the same variable does
// nothing.
void closeIf(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<helperProcess> helperProcess::start(const std::vector<std::string>& args, helperOptions options) {
  if (args.empty()) return nullptr;
  // -1 marks an end not yet opened, so closeAll closes only what pipe2 actually made.
  int report[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* pair : {report, in, out}) {
      closeIf(pair[0]);
      closeIf(pair[1]);
    }
  };
  // O_CLOEXEC keeps every pipe end out of the exec'd guard unless the child clears the flag; the
  // talk pipes are made only when talk is set.
  if (pipe2(report, O_CLOEXEC) != 0 || (options.talk && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0))) {
    closeAll();
    return nullptr;
  }
  // Everything the child needs is made before the fork: after it, only calls that are
  // safe in a copy of a threaded process.
  std::vector<std::string> words = {HELPER_GUARD_PROGRAM, std::to_string(getpid()), std::to_string(report[1])};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must outlive the execve call, which it does in
  // this scope.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t guard = fork();
  if (guard < 0) {
    closeAll();
    return nullptr;
  }
  // The child resets the signal mask and every disposition inherited from the test process, so the
  // guard starts with all signals at their defaults.
  if (guard == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (options.talk) {
      // dup2 gives descriptors 0 and 1 no close-on-exec flag, so they survive the exec while the
      // O_CLOEXEC originals close.
      dup2(in[0], 0);
      dup2(out[1], 1);
    }
    // If /dev/null cannot be opened, output stays as inherited.
    if (options.quiet) {
      int nowhere = open("/dev/null", O_WRONLY);
      if (nowhere >= 0) {
        dup2(nowhere, 2);
        if (!options.talk) dup2(nowhere, 1);
      }
    }
    for (int fd : options.keep) fcntl(fd, F_SETFD, 0);
    fcntl(report[1], F_SETFD, 0);
    execve(argv[0], argv.data(), environ);
    // If exec fails, this exit closes the child's report end, so the parent reads end-of-file and
    // gets no id.
    _exit(127);
  }

  std::unique_ptr<helperProcess> helper(new helperProcess());
  helper->guard_ = guard;
  // The parent drops its copy of the report write end, or the read below would never see
  // end-of-file; it also drops the child's ends of the talk pipes.
  closeIf(report[1]);
  closeIf(in[0]);
  closeIf(out[1]);
  helper->input_ = in[1];
  helper->output_ = out[0];
  // The guard writes the program's id at once, or ends without it.
  std::string id;
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n') id.push_back(c);
  closeIf(report[0]);
  if (id.empty()) return nullptr;  // the destructor reaps the guard
  // The line is decimal, e.g. "4321" becomes pid 4321.
  helper->program_ = static_cast<pid_t>(std::atol(id.c_str()));
  return helper;
}

helperProcess::~helperProcess() {
  closeIf(input_);
  closeIf(output_);
  // SIGTERM goes to the guard rather than the program; closing input_ first gives a talking
  // program end-of-file.
  if (!reaped_ && guard_ > 0) {
    kill(guard_, SIGTERM);
    wait();
  }
}

void helperProcess::signal(int sig) {
  if (!reaped_) kill(program_, sig);
}

int helperProcess::wait() {
  if (reaped_) return code_;
  int status = 0;
  pid_t got;
  // Retried on EINTR; on any other failure the process counts as reaped and code_ stays -1.
  while ((got = waitpid(guard_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got < 0) return code_;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return code_;
}

void helperProcess::send(const std::string& line) {
  if (input_ < 0) return;
  std::string text = line + "\n";
  (void)!write(input_, text.data(), text.size());
}

// Text past a newline stays in buffered_ for the next call; e.g. a read of "a\nb" returns "a" and
// keeps "b". The poll timeout is recomputed from the deadline on every pass, and end-of-file
// returns none even with a partial line buffered.
std::optional<std::string> helperProcess::line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string out = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return out;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (output_ < 0 || left <= std::chrono::milliseconds(0)) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    ssize_t n = read(output_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace oxae
