#include "session/media_clock.h"

#include <algorithm>

namespace oxae {

namespace {

class steadyClock final : public mediaClock {
 public:
  clock::time_point now() override { return clock::now(); }
  bool waitUntil(const contextPtr& ctx, clock::time_point deadline) override {
    return ctx->waitFor(std::max<clock::duration>(deadline - clock::now(), clock::duration::zero()));
  }
};

}  // namespace

mediaClockPtr steadyMediaClock() { return std::make_shared<steadyClock>(); }

}  // namespace oxae
