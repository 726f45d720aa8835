#include "rtc/serial_executor.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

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
  raw->post([holder = std::move(executor), &ran]() mutable {
    holder.reset();
    ran.set_value();
  });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace oxae
