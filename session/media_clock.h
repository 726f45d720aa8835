#pragma once
// The time the media pump runs on: now, and a wait that ends at a deadline or as soon
// as a context ends. The product uses the steady clock; tests move time by hand, so
// pacing and "nothing happened" are shown without sleeping.

#include <chrono>
#include <memory>

#include "base/context.h"

namespace oxae {

class mediaClock {
 public:
  using clock = std::chrono::steady_clock;
  virtual ~mediaClock() = default;

  virtual clock::time_point now() = 0;
  // Waits until deadline (not at all when it has passed); true when ctx has ended.
  virtual bool waitUntil(const contextPtr& ctx, clock::time_point deadline) = 0;
};

using mediaClockPtr = std::shared_ptr<mediaClock>;

// The steady clock.
mediaClockPtr steadyMediaClock();

}  // namespace oxae
