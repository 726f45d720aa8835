#include "rtc/inbound_budget.h"

#include <gtest/gtest.h>

namespace oxae {
namespace {

using verdict = inboundBudget::verdict;

TEST(inboundBudget, dropsPastTheMessageCountAndCountsTheRun) {
  inboundBudget budget(3, 1000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.admit(10), verdict::queued) << i;
  // One log line for a whole run of drops.
  EXPECT_EQ(budget.admit(10), verdict::firstDropped);
  EXPECT_EQ(budget.admit(10), verdict::dropped);
  EXPECT_EQ(budget.admit(0), verdict::dropped);
  EXPECT_EQ(budget.waiting(), 3u);
  EXPECT_EQ(budget.waitingBytes(), 30u);

  // Room again once one is delivered; the run is reported only when the queue empties.
  EXPECT_EQ(budget.settle(10), 0u);
  EXPECT_EQ(budget.admit(10), verdict::queued);
  EXPECT_EQ(budget.admit(10), verdict::dropped);
  EXPECT_EQ(budget.settle(10), 0u);
  EXPECT_EQ(budget.settle(10), 0u);
  EXPECT_EQ(budget.settle(10), 4u);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.waitingBytes(), 0u);

  // A new run starts with a new first drop.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.admit(1), verdict::queued);
  EXPECT_EQ(budget.admit(1), verdict::firstDropped);
}

TEST(inboundBudget, dropsPastTheBytes) {
  struct step {
    std::size_t size;
    verdict expected;
  };
  inboundBudget budget(100, 1000);
  const step steps[] = {
      {600, verdict::queued},
      {401, verdict::firstDropped},  // one byte too many
      {400, verdict::queued},        // exactly full
      {0, verdict::queued},          // empty messages still count as messages
      {1, verdict::dropped},
  };
  for (const auto& s : steps) EXPECT_EQ(budget.admit(s.size), s.expected) << s.size;
  EXPECT_EQ(budget.waitingBytes(), 1000u);
  // A message bigger than the whole budget never waits, even in an empty queue.
  inboundBudget empty(100, 1000);
  EXPECT_EQ(empty.admit(1001), verdict::firstDropped);
  EXPECT_EQ(empty.waiting(), 0u);
}

TEST(inboundBudget, productLimits) {
  inboundBudget budget;
  std::size_t queued = 0;
  while (budget.admit(100) == verdict::queued) ++queued;
  EXPECT_EQ(queued, inboundMessageLimit);
  inboundBudget big;
  queued = 0;
  while (big.admit(65536) == verdict::queued) ++queued;
  EXPECT_EQ(queued * 65536, inboundByteLimit);
}

}  // namespace
}  // namespace oxae
