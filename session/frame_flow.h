#pragma once
// How many frames may be on their way to a viewer that acknowledges them, and how much
// picture the link can carry. Without acknowledgements nothing here holds a frame back:
// the buffered-amount limits of the pump are all there is, as with older viewers.
//
// With them, at most framesInFlight whole frames await the viewer's word, so a slow
// link queues at most that much picture instead of a second of it below the data
// channel. When the link keeps frames waiting and delivers less than the chosen rate
// needs, quality and then size step down (never below the viewer's bounds), and step
// back up when the link has room again.
//
// With any viewer, a frame that could not go out whole makes the next one a step
// smaller at once; a few quiet seconds later a step up is tried again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/thread_safety.h"
#include "capture/capture_provider.h"
#include "session/stream_settings.h"

namespace oxae {

// Frames sent whole and not yet acknowledged before the next capture waits.
inline constexpr std::size_t framesInFlight = 2;
// The rate the picture is kept at, at least, when the link is the limit (or the
// viewer's own rate when lower): enough to feel fluid, little enough to keep each
// frame's trip short.
inline constexpr int fluidFps = 10;

class frameFlow {
 public:
  using clock = std::chrono::steady_clock;

  // One step of the ladder: what a frame is captured with.
  struct step {
    int width = 0;
    int height = 0;
    int quality = 0;
    bool operator==(const step&) const = default;
  };

  // The ladder for the viewer's settings: its own size and quality first, then quality
  // in steps of 10 down to 40, then the size by 4/5 per step down to 320 × 180.
  static std::vector<step> ladder(const streamSettings& wanted);

  // The viewer has shown that it acknowledges frames: from now on frames are held back.
  bool acknowledging() const;

  // A frame was handed to the channel whole.
  void sent(std::uint32_t id, std::size_t bytes, clock::time_point now);
  // A frame could not be handed to the channel whole (too large, or the channel did not
  // drain in time): the next one is a step down the ladder.
  void incomplete(clock::time_point now);
  // The viewer drew frame id; every earlier frame is done with too (delivered or lost).
  // Unknown or stale ids change nothing; id 0, sent before any frame, only says that
  // the viewer acknowledges.
  void acked(std::uint32_t id, clock::time_point now);
  // Whether a frame may be captured now. A frame that waits longer than the loss limit
  // for its acknowledgement is taken as lost.
  bool mayCapture(clock::time_point now);
  // What to capture with now, for the viewer's settings.
  displayOptions shape(const streamSettings& wanted, clock::time_point now);
  // Whether frame id, the last one sent, may not have reached an acknowledging viewer:
  // it is not acknowledged and has waited longer than its bytes should take to cross
  // the link as measured (up to 8 s; 3 s while nothing is measured). Only meaningful
  // while acknowledging().
  bool lost(std::uint32_t id, clock::time_point now);

  // For reports and tests: the ladder step in use (0 = the viewer's own settings).
  std::size_t level() const;

 private:
  struct inFlight {
    std::uint32_t id;
    std::size_t bytes;
    clock::time_point sentAt;
    // Waited so long that it no longer holds a place; its acknowledgement still counts.
    bool givenUp = false;
  };
  void adaptLocked(clock::time_point now) REQUIRES(mu_);
  void stepDownLocked(std::size_t steps, clock::time_point now) REQUIRES(mu_);
  double neededLocked() const REQUIRES(mu_);
  // How long an unanswered frame is awaited, at most longest once the link is measured.
  clock::duration lossLimitLocked(clock::duration longest) const REQUIRES(mu_);
  std::size_t waitingLocked() const REQUIRES(mu_);

  mutable mutex mu_;
  bool acknowledging_ GUARDED_BY(mu_) = false;
  std::deque<inFlight> inFlight_ GUARDED_BY(mu_);
  std::uint32_t lastSent_ GUARDED_BY(mu_) = 0;
  std::uint32_t lastAcked_ GUARDED_BY(mu_) = 0;
  std::optional<clock::time_point> lastAckAt_ GUARDED_BY(mu_);
  // Bytes per second the link delivered, from frames sent back to back.
  double throughput_ GUARDED_BY(mu_) = 0;
  // Bytes per second of frames that crossed an idle link, trip included: a floor.
  double aloneRate_ GUARDED_BY(mu_) = 0;
  struct delivery {
    clock::time_point at;
    std::size_t bytes;  // none for the acknowledgement a run of queued frames began at
  };
  std::deque<delivery> delivered_ GUARDED_BY(mu_);
  // A frame's trip from send to acknowledgement, smoothed.
  clock::duration trip_ GUARDED_BY(mu_) = std::chrono::milliseconds(100);
  // Bytes per frame at the current step, smoothed.
  double frameBytes_ GUARDED_BY(mu_) = 0;
  std::optional<clock::time_point> lastHeldAt_ GUARDED_BY(mu_);
  // When a frame last could not go out whole.
  std::optional<clock::time_point> lastCutAt_ GUARDED_BY(mu_);

  streamSettings wanted_ GUARDED_BY(mu_);
  bool haveWanted_ GUARDED_BY(mu_) = false;
  std::vector<step> ladder_ GUARDED_BY(mu_);
  std::size_t level_ GUARDED_BY(mu_) = 0;
  clock::time_point changedAt_ GUARDED_BY(mu_);
  std::optional<clock::time_point> steppedUpAt_ GUARDED_BY(mu_);
  clock::duration probeWait_ GUARDED_BY(mu_) = std::chrono::seconds(3);
};

}  // namespace oxae
