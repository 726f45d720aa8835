/*
 * Checks serialExecutor: tasks posted to it run one at a time, in posting order, on a single
 * thread that is not the caller's. The other tests destroy the executor in two ways. Destroyed
 * from inside its own task, it neither deadlocks nor leaves its thread unjoined. Destroyed from
 * another thread, it waits for the running task and drops the tasks still queued. Completion is
 * signalled through promises, and a sleep is used only where the destructor must already be
 * waiting.
 */
#include "rtc/serial_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace oxae {
namespace {

TEST(serialExecutor, runsTasksInOrderOnOneOtherThread) {
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  std::promise<void> finished;
  {
    serialExecutor executor;
    for (int i = 0; i < 100; ++i) {
      executor.post([&, i] {
        seen.push_back(i);
        threads.insert(std::this_thread::get_id());
        if (i == 99) finished.set_value();
      });
    }
    // Waiting for the last task before the block ends keeps the destructor from dropping queued
    // tasks, so all 100 run before the checks below.
    finished.get_future().wait();
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(serialExecutor, destroyedFromItsOwnTaskDoesNotDeadlock) {
  auto executor = std::make_shared<serialExecutor>();
  std::promise<void> ran;
  auto* raw = executor.get();
  std::weak_ptr<serialExecutor> weak = executor;
  // The task holds the only shared_ptr, so holder.reset() runs the executor's destructor on the
  // executor's own thread, which must not wait for the thread it is running on.
  raw->post([holder = std::move(executor), &ran]() mutable {
    holder.reset();
    ran.set_value();
  });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // An expired weak pointer shows the executor was really destroyed inside its task and not kept
  // alive by anything else.
  EXPECT_TRUE(weak.expired());
}

TEST(serialExecutor, destroyedElsewhereWaitsForTheRunningTaskAndDropsTheQueuedOnes) {
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    events.push_back(std::move(what));
  };
  std::promise<void> started, release;
  auto released = release.get_future().share();
  auto executor = std::make_unique<serialExecutor>();
  executor->post([&, released] {
    started.set_value();
    // Blocks the executor's only thread so that "second ran" stays queued; the 10 s limit ends the
    // wait even if release is never set.
    released.wait_for(std::chrono::seconds(10));
    note("first finished");
  });
  executor->post([&] { note("second ran"); });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  std::promise<void> destroying;
  std::thread destroyer([&] {
    destroying.set_value();
    executor.reset();
    note("destroyed");
  });
  destroying.get_future().wait();
  // Gives the destructor time to be waiting before the running task may end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  destroyer.join();

  std::lock_guard lock(mu);
  // The order shows the destructor returned only after the running task finished, and "second ran"
  // is absent because the queued task was dropped.
  EXPECT_EQ(events, (std::vector<std::string>{"first finished", "destroyed"}));
}

TEST(serialExecutor, destroyedFromItsOwnTaskLeavesNoThreadUnjoined) {
  auto executor = std::make_shared<serialExecutor>();
  std::promise<void> ran;
  auto* raw = executor.get();
  raw->post([holder = std::move(executor), &ran]() mutable {
    holder.reset();
    ran.set_value();
  });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The thread outlived its executor; once its last function returned it is joined.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 s because the join happens after the task returns, not at the moment ran is
  // set.
  while (tasksAwaitingJoin() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(tasksAwaitingJoin(), 0u);
}

}  // namespace
}  // namespace oxae
