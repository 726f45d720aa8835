#include "session/frame_flow.h"

#include <algorithm>

namespace oxae {

namespace {

using namespace std::chrono_literals;
using clock = frameFlow::clock;

constexpr int lowestQuality = 40;
constexpr int narrowest = 320;
constexpr int lowest = 180;
// Steps are at least this far apart, so each is measured before the next.
constexpr auto stepDownGap = 1s;
constexpr auto longestProbeWait = 24s;
// A step up that has to be taken back this soon makes the next probe wait longer.
constexpr auto failedProbe = 3s;
// Frames held back this recently mean the link, not the pace, sets the rate.
constexpr auto heldRecently = 1s;
constexpr auto noLongerHeld = 2s;
constexpr auto rateWindow = 2s;
// The longest a frame holds its place without an acknowledgement.
constexpr auto longestLossLimit = 3s;
// The longest an unanswered still picture waits before it is sent again, when the link
// has been measured: a large picture over a narrow, busy link may take that long, and
// sending it again too soon only makes the next one later.
constexpr auto longestStillWait = 8s;


bool sameSettings(const streamSettings& a, const streamSettings& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Quality == b.Quality && a.FPS == b.FPS;
}

// How much larger a frame one step up the ladder is, roughly.
double growth(const frameFlow::step& from, const frameFlow::step& to) {
  if (to.quality != from.quality) return 1.3;
  return (double(to.width) * to.height) / std::max(1.0, double(from.width) * from.height);
}

}  // namespace

std::vector<frameFlow::step> frameFlow::ladder(const streamSettings& wanted) {
  std::vector<step> steps{{wanted.Width, wanted.Height, wanted.Quality}};
  int quality = wanted.Quality;
  while (quality > lowestQuality) {
    quality = std::max(lowestQuality, (quality - 1) / 10 * 10);
    steps.push_back({wanted.Width, wanted.Height, quality});
  }
  int width = wanted.Width, height = wanted.Height;
  for (;;) {
    const int w = std::max(std::min(narrowest, width), width * 4 / 5);
    const int h = std::max(std::min(lowest, height), height * 4 / 5);
    if (w == width && h == height) break;
    width = w;
    height = h;
    steps.push_back({width, height, quality});
  }
  return steps;
}

bool frameFlow::acknowledging() const {
  mutexLock lock(mu_);
  return acknowledging_;
}

std::size_t frameFlow::level() const {
  mutexLock lock(mu_);
  return level_;
}

void frameFlow::sent(std::uint32_t id, std::size_t bytes, clock::time_point now) {
  mutexLock lock(mu_);
  lastSent_ = id;
  frameBytes_ = frameBytes_ == 0 ? double(bytes) : frameBytes_ * 0.7 + double(bytes) * 0.3;
  inFlight_.push_back({id, bytes, now});
  // Only the newest frames can still be answered.
  while (inFlight_.size() > 8 * framesInFlight) inFlight_.pop_front();
}

void frameFlow::acked(std::uint32_t id, clock::time_point now) {
  mutexLock lock(mu_);
  // No frame has that ID: the viewer says, before its first frame, that it answers them.
  if (id == 0) {
    acknowledging_ = true;
    return;
  }
  if (id <= lastAcked_ || id > lastSent_) return;
  acknowledging_ = true;
  for (const auto& frame : inFlight_) {
    if (frame.id != id) continue;
    trip_ = (trip_ * 7 + (now - frame.sentAt)) / 8;
    // A frame that was waiting while the one before it travelled shows the link's rate:
    // the link carried it between the two acknowledgements. Acknowledgements come in
    // bursts (a retransmitted packet holds one frame back), so the rate is taken over
    // the queued frames of the last two seconds, not frame by frame.
    if (lastAckAt_ && frame.sentAt <= *lastAckAt_) {
      if (delivered_.empty() || delivered_.back().at != *lastAckAt_) delivered_.push_back({*lastAckAt_, 0});
      delivered_.push_back({now, frame.bytes});
      while (delivered_.size() > 2 && now - delivered_.front().at > rateWindow) delivered_.pop_front();
      // The oldest entry only marks where the measured stretch begins.
      double bytes = 0;
      for (std::size_t i = 1; i < delivered_.size(); ++i) bytes += double(delivered_[i].bytes);
      const double seconds = std::chrono::duration<double>(now - delivered_.front().at).count();
      if (delivered_.size() >= 3 && seconds >= 0.2) throughput_ = bytes / seconds;
    } else {
      // The link idled before this frame: what was measured so far ends here. The frame
      // crossed alone, so its size over its trip is a rate the link reaches at least.
      delivered_.clear();
      const double seconds = std::chrono::duration<double>(now - frame.sentAt).count();
      if (seconds > 0) {
        const double rate = double(frame.bytes) / seconds;
        aloneRate_ = aloneRate_ == 0 ? rate : aloneRate_ * 0.7 + rate * 0.3;
      }
    }
    break;
  }
  while (!inFlight_.empty() && inFlight_.front().id <= id) inFlight_.pop_front();
  lastAcked_ = id;
  lastAckAt_ = now;
  adaptLocked(now);
}

clock::duration frameFlow::lossLimitLocked(clock::duration longest) const {
  // Long enough for what waits ahead of a frame to cross the link, as measured. Before
  // anything is measured a frame may be large and the link narrow: the longest loss limit.
  const double rate = throughput_ > 0 ? throughput_ : aloneRate_;
  if (rate == 0) return longestLossLimit;
  clock::duration limit = trip_ * 3;
  double ahead = 0;
  for (const auto& frame : inFlight_) ahead += double(frame.bytes);
  // Bounded while still in seconds: over a link measured as all but stopped, the
  // crossing time would not fit a duration.
  const double crossing = std::min(2 * ahead / rate, std::chrono::duration<double>(longest).count());
  limit = std::max(limit, std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(crossing)));
  return std::clamp<clock::duration>(limit, 500ms, longest);
}

std::size_t frameFlow::waitingLocked() const {
  return std::size_t(std::count_if(inFlight_.begin(), inFlight_.end(), [](const inFlight& f) { return !f.givenUp; }));
}

bool frameFlow::mayCapture(clock::time_point now) {
  mutexLock lock(mu_);
  if (!acknowledging_) return true;
  // Its last packet may be lost: the frames channel retransmits once at most.
  const auto limit = lossLimitLocked(longestLossLimit);
  for (auto& frame : inFlight_) {
    if (now - frame.sentAt > limit) frame.givenUp = true;
  }
  const bool full = waitingLocked() >= framesInFlight;
  if (!full) return true;
  lastHeldAt_ = now;
  adaptLocked(now);
  return false;
}

double frameFlow::neededLocked() const {
  return frameBytes_ * std::min(wanted_.FPS, fluidFps);
}

void frameFlow::stepDownLocked(std::size_t steps, clock::time_point now) {
  level_ = std::min(level_ + steps, ladder_.size() - 1);
  changedAt_ = now;
  if (steppedUpAt_ && now - *steppedUpAt_ < failedProbe) probeWait_ = std::min<clock::duration>(probeWait_ * 2, longestProbeWait);
  frameBytes_ = 0;
}

void frameFlow::adaptLocked(clock::time_point now) {
  if (!haveWanted_ || ladder_.empty()) return;
  const auto since = now - changedAt_;
  // Throughput is only measured from frames that queued behind another, so a viewer
  // that stalls for a moment (its answers then come all at once) does not read as a
  // narrow link.
  const bool measured = acknowledging_ && frameBytes_ > 0 && throughput_ > 0;
  const bool held = lastHeldAt_ && now - *lastHeldAt_ < heldRecently;
  const double needed = neededLocked();
  if (measured && held && since >= stepDownGap && level_ + 1 < ladder_.size() && throughput_ < needed * 0.9) {
    stepDownLocked(throughput_ < needed / 2 ? 2 : 1, now);
    return;
  }
  if (level_ == 0 || since < probeWait_) return;
  // A frame cut short lately says the step above is too large for now.
  if (lastCutAt_ && now - *lastCutAt_ < noLongerHeld) return;
  const bool idle = !lastHeldAt_ || now - *lastHeldAt_ >= noLongerHeld;
  const bool room = measured && throughput_ > needed * growth(ladder_[level_], ladder_[level_ - 1]) * 1.15;
  if (idle || room) {
    --level_;
    changedAt_ = now;
    steppedUpAt_ = now;
    frameBytes_ = 0;
    // Probes that hold are cheap again.
    if (!held) probeWait_ = std::max<clock::duration>(probeWait_ / 2, 3s);
  }
}

void frameFlow::incomplete(clock::time_point now) {
  mutexLock lock(mu_);
  lastCutAt_ = now;
  // At once, without waiting for a measurement: every frame of this size may fail too.
  if (haveWanted_ && level_ + 1 < ladder_.size()) stepDownLocked(1, now);
}

bool frameFlow::lost(std::uint32_t id, clock::time_point now) {
  mutexLock lock(mu_);
  if (id <= lastAcked_) return false;
  // Past the time it gave up the frame's place: a still picture that is not lost after
  // all costs a whole picture when sent again.
  for (const auto& frame : inFlight_) {
    if (frame.id == id) return now - frame.sentAt > lossLimitLocked(longestStillWait);
  }
  return true;
}

displayOptions frameFlow::shape(const streamSettings& wanted, clock::time_point now) {
  mutexLock lock(mu_);
  if (!haveWanted_ || !sameSettings(wanted, wanted_)) {
    wanted_ = wanted;
    haveWanted_ = true;
    ladder_ = ladder(wanted);
    level_ = 0;
    changedAt_ = now;
    frameBytes_ = 0;
  }
  adaptLocked(now);
  const step& at = ladder_[std::min(level_, ladder_.size() - 1)];
  return {at.width, at.height, at.quality, wanted.FPS};
}

}  // namespace oxae
