// Helpers started through the guard end with the test process when it is killed outright,
// as CTest kills a test over its time limit: an X server, a session bus, and a daemon a
// helper detached from its own session.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/xvfb_server.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

// The parent of a process, or -1 when it is gone.
pid_t parentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// A line the child writes within the time, or empty.
std::string lineFrom(int fd, std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[256];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return {};
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

TEST(HelperGuard, HelpersEndWithATestKilledOutright) {
  for (const char* program : {"Xvfb", "dbus-daemon"})
    if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t victim = fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    dup2(out[1], 1);
    execl(HELPER_VICTIM, HELPER_VICTIM, nullptr);
    _exit(127);
  }
  close(out[1]);
  std::istringstream line(lineFrom(out[0], 60s));
  close(out[0]);
  std::vector<pid_t> helpers;
  for (pid_t pid; line >> pid;) helpers.push_back(pid);
  ASSERT_EQ(helpers.size(), 4u) << "the victim started no helpers";
  const pid_t detached = helpers.back();

  // Watched as processes: each one's descriptor turns readable when it ends.
  std::vector<int> watches;
  for (pid_t pid : helpers) {
    int watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(watch, 0) << "helper " << pid << " is not running";
    watches.push_back(watch);
  }
  // Guarded: the X server, the bus and the helper are children of guards, which are
  // children of the test; the daemon is not in the test's tree at all.
  for (std::size_t i = 0; i + 1 < helpers.size(); ++i) EXPECT_EQ(parentOf(parentOf(helpers[i])), victim);
  EXPECT_NE(parentOf(detached), victim);

  ASSERT_EQ(kill(victim, SIGKILL), 0);
  ASSERT_EQ(waitpid(victim, nullptr, 0), victim);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{watches[i], POLLIN, 0};
    bool gone = poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 1;
    EXPECT_TRUE(gone) << "helper " << helpers[i] << " outlived the test";
    if (!gone) syscall(SYS_pidfd_send_signal, watches[i], SIGKILL, nullptr, 0);
    close(watches[i]);
  }
}

}  // namespace
}  // namespace oxae
