// Owned threads, the shared I/O pool and owned handles.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/callback_slot.h"
#include "base/io_pool.h"
#include "base/task.h"
#include "base/unique_handle.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

// The body starts at construction with its own context. stop cancels it so ctx->wait returns, then
// joins within the bound; on an empty task stop returns true.
TEST(task, stopEndsTheContextAndJoinsTheThread) {
  std::atomic<bool> sawCancel = false;
  task worker("waiter", [&](const contextPtr& ctx) {
    ctx->wait();
    sawCancel = true;
  });
  EXPECT_TRUE(worker.running());
  EXPECT_TRUE(worker.stop(5s));
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(worker.running());
  EXPECT_TRUE(worker.stop());  // holds nothing now
}

// With a 20 ms bound stop returns false and hands the thread to a reaper, which tasksAwaitingJoin
// counts. Once released, the loop polls up to about 5 s for the reaper to join it.
TEST(task, aBodyThatOutlivesTheBoundIsJoinedByTheReaperOnceItEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  task stubborn("stubborn", [released](const contextPtr&) { released.wait(); });
  EXPECT_FALSE(stubborn.stop(20ms));
  EXPECT_GE(tasksAwaitingJoin(), 1u);
  release.set_value();
  for (int i = 0; i < 500 && tasksAwaitingJoin() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasksAwaitingJoin(), 0u);
}

// The go promise holds the body until the assignment to *holder is done, so stop sees the running
// task. A thread cannot join itself, so stop returns false.
TEST(task, aTaskMayStopItselfFromItsOwnThread) {
  auto holder = std::make_shared<task>();
  std::promise<bool> stopped;
  std::promise<void> go;
  auto start = go.get_future().share();
  *holder = task("self", [holder, start, &stopped](const contextPtr&) {
    start.wait();
    stopped.set_value(holder->stop());
  });
  go.set_value();
  EXPECT_FALSE(stopped.get_future().get());  // not joined from inside, handed on
  for (int i = 0; i < 500 && tasksAwaitingJoin() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasksAwaitingJoin(), 0u);
}

TEST(task, theParentContextEndsTheTask) {
  auto parent = context::withCancel(context::background());
  // The third argument is the parent; cancelling it cancels the task's context, and waitFor
  // returns true once the body ends.
  task child("child", [](const contextPtr& ctx) { ctx->wait(); }, parent);
  parent->cancel();
  EXPECT_TRUE(child.waitFor(5s));
}

TEST(taskGroup, joinsFinishedTasksAndStopsTheRest) {
  taskGroup group;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 5; ++i) group.start("quick", [&](const contextPtr&) { ++finished; });
  for (int i = 0; i < 500 && finished < 5; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(finished, 5);
  group.start("long", [](const contextPtr& ctx) { ctx->wait(); });
  // running counts only live tasks: the five quick ones have ended, leaving 1.
  EXPECT_EQ(group.running(), 1u);
  EXPECT_TRUE(group.stop(5s));
  // After stop, the group refuses new tasks.
  EXPECT_FALSE(group.start("late", [](const contextPtr&) {}));
}

TEST(runBlocking, resumesThePoolCoroutineWithTheResultOrTheException) {
  // One thread, so the id check shows the coroutine resumed on the same thread after runBlocking
  // ran its function elsewhere.
  ioPool pool(1);
  auto value = asio::co_spawn(
      pool.context(),
      []() -> asio::awaitable<int> {
        auto before = std::this_thread::get_id();
        int got = co_await runBlocking("blocking", [before] {
          EXPECT_NE(std::this_thread::get_id(), before);
          return 42;
        });
        EXPECT_EQ(std::this_thread::get_id(), before);  // back on the pool's one thread
        co_return got;
      }(),
      asio::use_future);
  EXPECT_EQ(value.get(), 42);

  // An exception from the blocking function is rethrown into the coroutine, and use_future carries
  // it to get().
  auto thrown = asio::co_spawn(
      pool.context(),
      []() -> asio::awaitable<void> { co_await runBlocking("throws", [] { throw std::runtime_error("boom"); }); }(),
      asio::use_future);
  EXPECT_THROW(thrown.get(), std::runtime_error);
  pool.stop();
}

// Counts calls of the release function; reset at the start of the test.
int released = 0;
int releaseCount(int) { return ++released; }
void releasePointer(int* p) { delete p; }

TEST(uniqueHandle, releasesOnceAndOnlyValidHandles) {
  released = 0;
  {
    // -1 is the invalid value: none holds it and is never released.
    uniqueHandle<int, releaseCount, -1> none;
    uniqueHandle<int, releaseCount, -1> held(7);
    EXPECT_TRUE(held);
    EXPECT_FALSE(none);
    uniqueHandle<int, releaseCount, -1> moved = std::move(held);
    EXPECT_FALSE(held);
    EXPECT_EQ(moved.get(), 7);
    // reset releases the valid 7 before holding 8.
    moved.reset(8);  // releases 7
    EXPECT_EQ(released, 1);
    // take gives up ownership, so 8 is never released.
    int kept = moved.take();
    EXPECT_EQ(kept, 8);
    *moved.receive() = 9;
  }
  // receive gave a place to write 9, which is released when moved leaves scope.
  EXPECT_EQ(released, 2);  // 7 and 9; 8 was taken

  uniqueHandle<int*, releasePointer> pointer(new int(5));
  EXPECT_EQ(*pointer.get(), 5);
}

TEST(scopeExit, runsUnlessDismissed) {
  int undone = 0;
  {
    // Each callable runs at destruction unless dismissed.
    scopeExit undo([&] { ++undone; });
    scopeExit kept([&] { ++undone; });
    kept.dismiss();
  }
  EXPECT_EQ(undone, 1);
}

TEST(callbackSlot, aCallbackMayClearItsOwnSlotWhileRunning) {
  callbackSlot<int> slot;
  int seen = 0;
  // Calling an empty slot runs nothing and returns false.
  EXPECT_FALSE(slot(1));
  // The callback clears its own slot while it runs; the slot must keep it alive until it returns,
  // and the next call finds the slot empty.
  slot.set([&](int value) {
    seen = value;
    slot.clear();
  });
  EXPECT_TRUE(slot(3));
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(slot(4));
}

}  // namespace
}  // namespace oxae
