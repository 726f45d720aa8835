// Children start clean whatever the parent has set up for itself: the bridge blocks
// its termination signals in every thread, and not all of its descriptors are
// close-on-exec.

#include "base/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks the signals in this thread (children inherit the spawning thread's mask) and
// ignores others, as long as it lives.
class parentSignals {
 public:
  parentSignals() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &mask_);
    ignoredHup_ = ::signal(SIGHUP, SIG_IGN);
    ignoredPipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  ~parentSignals() {
    ::signal(SIGPIPE, ignoredPipe_);
    ::signal(SIGHUP, ignoredHup_);
    // Nothing may stay pending from a test once SIGTERM is unblocked again.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGTERM));
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_;
  sighandler_t ignoredHup_;
  sighandler_t ignoredPipe_;
};

class childProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/oxae-child-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder;
};

TEST_F(childProcessTest, StartsWithAnEmptyMaskAndDefaultActions) {
  parentSignals parent;
  fs::path report = folder / "status";
  // exec: the lines are grep's own, the program the shell was asked to run.
  auto child = childProcess::start(
      {"sh", "-c", R"(exec grep -E '^Sig(Blk|Ign):' /proc/self/status >"$1")", "sh", report.string()});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait(), 0);

  std::map<std::string, std::string> lines;
  std::istringstream text(read(report));
  for (std::string line; std::getline(text, line);) {
    auto colon = line.find(':');
    lines[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  // Bit n-1 stands for signal n. glibc's spawn ignores its own two internal signals
  // (32 and 33, which no program can name) in every child: only they may be set.
  const unsigned long long glibcInternal = 3ull << 31;
  EXPECT_EQ(std::stoull(lines["SigBlk"], nullptr, 16), 0u) << "signals blocked in the child: " << lines["SigBlk"];
  EXPECT_EQ(std::stoull(lines["SigIgn"], nullptr, 16) & ~glibcInternal, 0u)
      << "signals ignored in the child: " << lines["SigIgn"];
}

TEST_F(childProcessTest, TerminateEndsAChildWhileTheParentBlocksSigterm) {
  parentSignals parent;
  auto child = childProcess::start({"sleep", "60"});
  ASSERT_TRUE(child);
  auto ended = std::async(std::launch::async, [child] { return child->wait(); });
  child->terminate();
  if (ended.wait_for(20s) != std::future_status::ready) {
    kill(child->id(), SIGKILL);
    ended.wait();
    FAIL() << "SIGTERM did not end the child";
  }
  EXPECT_EQ(ended.get(), -1) << "ended by a signal";
}

TEST_F(childProcessTest, InheritsNoDescriptorsBeyondTheStandardThree) {
  // Like Asio's sockets: open without close-on-exec, on a number no shell uses itself.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::dup2(plain, 50), 50);
  ::close(plain);
  auto child = childProcess::start({"sh", "-c", "test -e /proc/self/fd/50 && exit 3; exit 0"});
  ::close(50);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0) << "the child holds our descriptor 50";
}

TEST_F(childProcessTest, ExitCodesAndFailures) {
  auto failing = childProcess::start({"sh", "-c", "exit 7"});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->wait(), 7);
  EXPECT_EQ(failing->wait(), 7) << "a reaped child keeps its code";
  failing->terminate();  // reaped: nothing is signalled

  EXPECT_FALSE(childProcess::start({"oxae-no-such-program"}));
  EXPECT_FALSE(childProcess::start({}));
}

TEST_F(childProcessTest, ALeftChildIsEndedAndReaped) {
  int pid = 0;
  {
    auto child = childProcess::start({"sleep", "60"});
    ASSERT_TRUE(child);
    pid = child->id();
  }
  // Reaped: the id no longer names a process of ours, not even a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace oxae
