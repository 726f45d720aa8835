// oxae-helper-guard TEST_PID REPORT_FD PROGRAM [ARGUMENT...]
//
// Runs one helper of a test (an X server, a message bus, a sound server) so that nothing
// it starts outlives the test, however the test ends: CTest kills a test that overruns
// its time limit outright, and a helper the test would have ended then lives on.
//
// The guard is the helper's parent and the reaper of every process the helper leaves
// behind, daemons that detach themselves included. It writes the helper's process id to
// REPORT_FD and closes it. It passes SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2
// on to the helper; when the helper ends, the guard ends whatever it left and then ends
// the way the helper did. When TEST_PID (the guard's parent) ends first, the guard ends
// the helper (SIGTERM, then SIGKILL after a short grace) and everything under it.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto termGrace = 2s;
constexpr auto killBound = 5s;

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&set, sig);
  return set;
}

// The processes whose parent is this one: the helper and whatever was left to us.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) continue;
    char text[512] = {};
    std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    long parent = 0;
    if (close && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
      found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

struct guardState {
  pid_t helper = -1;
  bool helperEnded = false;
  int helperStatus = 0;
  int signals = -1;  // signalfd
};

// Reaps every child that has ended, noting the helper's status.
void reap(guardState& guard) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == guard.helper) {
      guard.helperEnded = true;
      guard.helperStatus = status;
    }
  }
}

// Waits for a signal (or until the time is up) and reaps; the signal, or 0.
int nextSignal(guardState& guard, int timeoutMs) {
  pollfd ready{guard.signals, POLLIN, 0};
  int signal = 0;
  if (poll(&ready, 1, timeoutMs) > 0) {
    signalfd_siginfo info{};
    if (read(guard.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) signal = info.ssi_signo;
  }
  reap(guard);
  return signal;
}

// Ends everything below the guard: SIGTERM to all of it and a grace to end cleanly (an X
// server removes its socket, a bus its address), then SIGKILL until nothing is left.
void endAll(guardState& guard) {
  for (pid_t child : children()) {
    kill(child, SIGTERM);
    kill(child, SIGCONT);
  }
  const auto graceEnd = clock::now() + termGrace;
  while (clock::now() < graceEnd) {
    reap(guard);
    if (children().empty()) return;
    (void)nextSignal(guard, 50);
  }
  // What a killed process leaves is handed to us in turn; go on until none is left.
  const auto killEnd = clock::now() + killBound;
  while (clock::now() < killEnd) {
    reap(guard);
    auto left = children();
    if (left.empty()) return;
    for (pid_t child : left) kill(child, SIGKILL);
    (void)nextSignal(guard, 20);
  }
}

[[noreturn]] void endAsHelper(const guardState& guard) {
  if (!guard.helperEnded) _exit(1);
  if (WIFEXITED(guard.helperStatus)) _exit(WEXITSTATUS(guard.helperStatus));
  int sig = WTERMSIG(guard.helperStatus);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: oxae-helper-guard TEST_PID REPORT_FD PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const pid_t test = static_cast<pid_t>(std::atol(argv[1]));
  const int report = std::atoi(argv[2]);

  // Orphans of the helper's tree come to us rather than to init.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("oxae-helper-guard: PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  const sigset_t handled = handledSignals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &handled, &before);

  guardState guard;
  guard.helper = fork();
  if (guard.helper < 0) return 1;
  if (guard.helper == 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(report);
    execvp(argv[3], argv + 3);
    std::fprintf(stderr, "oxae-helper-guard: cannot run %s: %s\n", argv[3], std::strerror(errno));
    _exit(127);
  }
  std::string id = std::to_string(guard.helper) + "\n";
  (void)!write(report, id.data(), id.size());
  // Descriptors handed down for the helper (an X server's -displayfd, say) are not ours
  // to hold: whoever reads them waits for every copy to close.
  close_range(3, ~0U, 0);

  guard.signals = signalfd(-1, &handled, SFD_CLOEXEC);
  // The test, watched as a process: it ends when its last thread does.
  const int testFd = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
  if (guard.signals < 0 || testFd < 0 || getppid() != test) {
    endAll(guard);
    endAsHelper(guard);
  }

  for (;;) {
    pollfd ready[2] = {{testFd, POLLIN, 0}, {guard.signals, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0 && errno != EINTR) break;
    if (ready[0].revents) break;  // the test has ended
    if (ready[1].revents) {
      signalfd_siginfo info{};
      if (read(guard.signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      int sig = static_cast<int>(info.ssi_signo);
      if (sig != SIGCHLD && !guard.helperEnded) {
        kill(guard.helper, sig);
        // A helper a test has stopped would otherwise hold an ending signal forever.
        if (sig != SIGUSR1 && sig != SIGUSR2) kill(guard.helper, SIGCONT);
      }
      reap(guard);
      if (guard.helperEnded) break;
    }
  }
  endAll(guard);
  endAsHelper(guard);
}
