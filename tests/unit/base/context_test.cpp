#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace oxae {
using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParents) {
  auto parent = context::withCancel(context::background());
  auto child = context::withCancel(parent);
  auto grandchild = context::withCancel(child);
  child->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->text, canceledText);
  EXPECT_FALSE(parent->err());
}

TEST(Context, DeadlineEndsWithItsOwnReasonAndReachesChildren) {
  auto ctx = context::withTimeout(context::background(), 20ms);
  auto child = context::withCancel(ctx);
  EXPECT_TRUE(child->waitFor(5s));
  EXPECT_EQ(ctx->err()->text, deadlineText);
  EXPECT_EQ(child->err()->text, deadlineText);
  auto past = context::withDeadline(context::background(), context::clock::now() - 1s);
  EXPECT_TRUE(past->done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto parent = context::withCancel(context::background());
  parent->cancel();
  EXPECT_TRUE(context::withCancel(parent)->done());
}

TEST(Context, CallbacksRunOnceEvenWhenRegisteredLate) {
  auto ctx = context::withCancel(context::background());
  std::atomic<int> calls{0};
  ctx->onCancel([&] { ++calls; });
  auto forgotten = ctx->onCancel([&] { calls += 100; });
  ctx->forget(forgotten);
  ctx->cancel();
  ctx->cancel();
  ctx->onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ConcurrentCancelWakesEveryWaiterOnce) {
  for (int round = 0; round < 20; ++round) {
    auto ctx = context::withCancel(context::background());
    std::atomic<int> woke{0};
    std::atomic<int> callbacks{0};
    ctx->onCancel([&] { ++callbacks; });
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { ctx->wait(); ++woke; });
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { ctx->cancel(); });
    for (auto& t : cancellers) t.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 4);
    EXPECT_EQ(callbacks, 1);
  }
}

TEST(Signal, RaisedOnceAcrossThreads) {
  signal s;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += s.raise() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(s.raised());
  EXPECT_TRUE(s.waitFor(0ms));
  signal idle;
  EXPECT_FALSE(idle.waitFor(10ms));
}

}  // namespace oxae
