// Termination requests (SIGTERM, Ctrl+C) reach only a live watcher, and never the
// callback of a watcher that has been destroyed. Each test runs in a process of its
// own (ctest), so the signals sent here are real process-directed ones.

#include "base/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace oxae {
namespace {

using namespace std::chrono_literals;

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

bool pending(int number) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, number) == 1;
}

// What a callback reaches: a heap record, so ASan reports any use after it is gone.
struct owner {
  std::atomic<int> exits{0};
};

bool waitForCount(const std::atomic<int>& count, int expected) {
  for (int i = 0; i < 200 && count.load() < expected; ++i) std::this_thread::sleep_for(50ms);
  return count.load() >= expected;
}

class terminationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A thread that still takes SIGTERM would end this process instead of the watcher.
    ASSERT_EQ(threadCount(), 1) << "the signals must be held before any thread starts";
    holdTermination();
  }
};

TEST_F(terminationTest, ARequestCallsTheWatcherOnce) {
  auto record = std::make_unique<owner>();
  {
    terminationWatch watch([&record] { record->exits++; });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitForCount(record->exits, 1)) << "SIGTERM was not seen";
    // Later requests find no watcher and stay pending: once is all.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(record->exits.load(), 1);
  EXPECT_TRUE(pending(SIGINT));
}

TEST_F(terminationTest, ARequestBeforeTheWatcherStartsIsNotLost) {
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  auto record = std::make_unique<owner>();
  terminationWatch watch([&record] { record->exits++; });
  EXPECT_TRUE(waitForCount(record->exits, 1)) << "the held Ctrl+C was not delivered";
}

TEST_F(terminationTest, ARequestAfterTheOwnerIsGoneDoesNothing) {
  auto record = std::make_unique<owner>();
  {
    terminationWatch watch([&record] { record->exits++; });
  }
  // The owner ends right after its watch, as the bridge record does at shutdown.
  record.reset();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  std::this_thread::sleep_for(300ms);
  // Still here, nothing called: the request waits, held, for a watcher that never comes.
  EXPECT_TRUE(pending(SIGTERM));
  EXPECT_EQ(threadCount(), 1) << "the watcher thread was joined";
}

}  // namespace
}  // namespace oxae
