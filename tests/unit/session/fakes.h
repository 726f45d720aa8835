/*
 * Fakes for the session's host, peer connection, data channels and capture. The session registers
 * callbacks on a fakePeer made through peerRecorder, and the test then plays the library's part
 * with addChannel, setState, open and deliver. Those calls reach only callbacks that are already
 * registered; anything earlier is silently dropped. Whatever the session sends or reports is
 * stored under each fake's mutex, and the wait helpers block on a condition variable until it
 * shows up. A manualClock shared by drainOn and scriptedCapture::time lets the channel's buffer
 * drain and frame capture advance in test time instead of real time.
 */
#pragma once
// Test doubles for session tests: a bridge stand-in, data channels and a peer the test
// drives by hand, and a capture provider with scripted frames.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_safety.h"
#include "capture/capture_provider.h"
#include "rtc/peer_connection.h"
#include "session/internet_session.h"
#include "session/sharing_session.h"
#include "tests/unit/session/manual_clock.h"

namespace oxae::testing {

using namespace std::chrono_literals;

// Collects the sharing state the session reports and answers approvals as told.
class fakeHost final : public sessionHost {
 public:
  // Merges only the keys in changes, so keys already stored and not named stay as they were;
  // notify_all wakes any waitFor so it can recheck its key.
  void update(const internetSession*, const stateMap& changes) override {
    std::lock_guard lock(mu);
    for (const auto& [key, value] : changes) state[key] = value;
    cv.notify_all();
  }
  bool askApproval(const contextPtr& ctx, const std::string& label) override {
    {
      std::lock_guard lock(mu);
      labels.push_back(label);
    }
    // With no approve callback set, every request is refused.
    return approve ? approve(ctx) : false;
  }

  // Returns an empty string both for a missing key and for a value that is not a string; use
  // value() to tell these apart from a stored empty string.
  std::string text(const std::string& key) {
    std::lock_guard lock(mu);
    auto found = state.find(key);
    if (found == state.end()) return {};
    if (auto* value = std::get_if<std::string>(&found->second)) return *value;
    return {};
  }
  std::optional<stateValue> value(const std::string& key) {
    std::lock_guard lock(mu);
    auto found = state.find(key);
    if (found == state.end()) return std::nullopt;
    return found->second;
  }
  // Waits until state[key] is the given text.
  bool waitFor(const std::string& key, const std::string& want, std::chrono::milliseconds limit = 10s) {
    // The predicate runs before any wait, so a value that is already set returns at once; false
    // means limit passed. A stored value of another type never matches the string.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      auto found = state.find(key);
      return found != state.end() && found->second == stateValue(want);
    });
  }

  std::function<bool(const contextPtr&)> approve;
  std::mutex mu;
  std::condition_variable cv;
  stateMap state;
  std::vector<std::string> labels;
};

// Stores every text and binary sent. Its buffered count grows by growPerSend on each binary send
// and shrinks only through drainOn.
class fakeChannel final : public dataChannel {
 public:
  explicit fakeChannel(std::string name, channelState initial = channelState::open)
      : name_(std::move(name)), state_(initial) {}

  std::string label() const override { return name_; }
  channelState readyState() const override { return state_; }
  std::uint64_t bufferedAmount() const override {
    // Reading the buffered amount first lets the simulated link drain up to the clock's current
    // time.
    drain();
    return buffered;
  }
  void onOpen(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    openFn = std::move(fn);
  }
  void onMessage(std::function<void(bool, std::string_view)> fn) override {
    std::lock_guard lock(mu);
    messageFn = std::move(fn);
  }
  // The close callback is discarded, so close() never notifies the session.
  void onClose(std::function<void()>) override {}
  status sendText(std::string_view text) override {
    std::lock_guard lock(mu);
    texts.emplace_back(text);
    cv.notify_all();
    return {};
  }
  status sendBinary(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu);
    // Only binary sends can be made to fail; on failure nothing is recorded and buffered is
    // unchanged.
    if (failSends) return fail("send failed");
    binaries.emplace_back(data.begin(), data.end());
    buffered += growPerSend;
    // onSend runs while mu is held, so it must not call sentTexts, binaryCount or other methods
    // that lock mu.
    if (onSend) onSend(binaries.back());
    cv.notify_all();
    return {};
  }
  void close() override {
    closed = true;
    state_ = channelState::closed;
  }

  // Test side.
  void open() {
    // The state is set before the handler runs, so readyState() inside the handler already reports
    // open. The handler is copied under the lock and called outside it, so it can send on this
    // channel.
    state_ = channelState::open;
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = openFn;
    }
    if (fn) fn();
  }
  void deliver(std::string_view text) {
    std::function<void(bool, std::string_view)> fn;
    {
      std::lock_guard lock(mu);
      fn = messageFn;
    }
    if (fn) fn(true, text);
  }
  std::vector<std::string> sentTexts() {
    std::lock_guard lock(mu);
    return texts;
  }
  std::size_t binaryCount() {
    std::lock_guard lock(mu);
    return binaries.size();
  }
  std::vector<std::vector<std::uint8_t>> sentBinaries() {
    std::lock_guard lock(mu);
    return binaries;
  }
  bool hasText(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& text : texts)
      if (text.find(part) != std::string::npos) return true;
    return false;
  }
  bool waitForText(const std::string& part, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& text : texts)
        if (text.find(part) != std::string::npos) return true;
      return false;
    });
  }

  // A link behind the channel: from when the test sets it, what is buffered drains at
  // this many bytes a second of the clock's time (0: the link stands still).
  void drainOn(manualClock& clock, double bytesPerSecond) {
    // Resetting drainedTo_ and the carry means time before this call drains nothing.
    mutexLock lock(drainMu_);
    drainClock_ = &clock;
    drainRate_ = bytesPerSecond;
    drainedTo_ = clock.now();
    drainCarry_ = 0;
  }

  // This is mutable and atomic because the const bufferedAmount drains it without mu, while
  // sendBinary adds to it under mu.
  mutable std::atomic<std::uint64_t> buffered = 0;
  std::uint64_t growPerSend = 0;
  bool failSends = false;
  std::function<void(const std::vector<std::uint8_t>&)> onSend;
  std::atomic<bool> closed = false;

 private:
  void drain() const {
    mutexLock lock(drainMu_);
    if (!drainClock_) return;
    const auto now = drainClock_->now();
    // Fractions of a byte carry over. For example, at 1000 bytes/s a 2.5 ms step gives 2.5, so 2
    // bytes drain and 0.5 is kept; the next 2.5 ms makes 3.0, so 3 bytes drain. At rate 0 the time
    // still advances but nothing drains.
    drainCarry_ += std::chrono::duration<double>(now - drainedTo_).count() * drainRate_;
    drainedTo_ = now;
    const auto gone = static_cast<std::uint64_t>(drainCarry_);
    drainCarry_ -= static_cast<double>(gone);
    std::uint64_t held = buffered.load();
    // The compare-exchange loop clamps the count at zero and retries if a concurrent send changed
    // it meanwhile.
    while (!buffered.compare_exchange_weak(held, held > gone ? held - gone : 0)) {
    }
  }

  mutable mutex drainMu_;
  manualClock* drainClock_ GUARDED_BY(drainMu_) = nullptr;
  double drainRate_ GUARDED_BY(drainMu_) = 0;
  mutable std::chrono::steady_clock::time_point drainedTo_ GUARDED_BY(drainMu_) = {};
  mutable double drainCarry_ GUARDED_BY(drainMu_) = 0;
  std::string name_;
  std::atomic<channelState> state_;
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> openFn;
  std::function<void(bool, std::string_view)> messageFn;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> binaries;
};

class fakePeer final : public peerConnection {
 public:
  void onDataChannel(std::function<void(dataChannelPtr)> fn) override {
    std::lock_guard lock(mu);
    channelFn = std::move(fn);
  }
  void onStateChange(std::function<void(connectionState)> fn) override {
    std::lock_guard lock(mu);
    stateFn = std::move(fn);
  }
  connectionState state() const override { return current; }
  status setRemoteOffer(const contextPtr&, const std::string& sdp) override {
    std::lock_guard lock(mu);
    offer = sdp;
    return {};
  }
  result<std::string> createAnswer(const contextPtr&, std::chrono::milliseconds) override {
    // The answer embeds the last offer given, so tests can see which offer was answered.
    return "v=0 answer for " + offer;
  }
  status addRemoteCandidate(const iceCandidate& candidate) override {
    std::lock_guard lock(mu);
    candidates.push_back(candidate);
    return {};
  }
  std::optional<candidatePair> selectedPair() const override { return pair; }
  void close() override {
    closed = true;
    current = connectionState::closed;
  }

  // Test side: what the library would report.
  void addChannel(const dataChannelPtr& channel) {
    std::function<void(dataChannelPtr)> fn;
    {
      std::lock_guard lock(mu);
      fn = channelFn;
    }
    if (fn) fn(channel);
  }
  void setState(connectionState next) {
    // current changes before the handler runs, so state() inside the handler reports the new
    // state.
    current = next;
    std::function<void(connectionState)> fn;
    {
      std::lock_guard lock(mu);
      fn = stateFn;
    }
    if (fn) fn(next);
  }

  std::mutex mu;
  std::string offer;
  std::vector<iceCandidate> candidates;
  // Set by the test; selectedPair returns it unchanged.
  std::optional<candidatePair> pair;
  std::atomic<connectionState> current = connectionState::fresh;
  std::atomic<bool> closed = false;
  rtcConfiguration configuration;

 private:
  std::function<void(dataChannelPtr)> channelFn;
  std::function<void(connectionState)> stateFn;
};

// The session's peer factory for tests: makes fake peers and keeps every one, in order.
class peerRecorder {
 public:
  peerFactoryFn factory() {
    // The lambda captures this, so the recorder must outlive every use of the factory. Each call
    // makes a new peer, keeps the configuration it was given and never fails.
    return [this](const rtcConfiguration& configuration) -> result<std::shared_ptr<peerConnection>> {
      auto peer = std::make_shared<fakePeer>();
      peer->configuration = configuration;
      std::lock_guard lock(mu_);
      peers_.push_back(peer);
      return peer;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }
  std::shared_ptr<fakePeer> at(std::size_t index) {
    std::lock_guard lock(mu_);
    // An out-of-range index yields nullptr rather than throwing.
    return index < peers_.size() ? peers_[index] : nullptr;
  }
  std::shared_ptr<fakePeer> last() {
    std::lock_guard lock(mu_);
    return peers_.empty() ? nullptr : peers_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<fakePeer>> peers_;
};

// Frames of a chosen size after a chosen capture time; records when each was taken.
// With a manual clock, taking a frame moves that clock on instead of sleeping.
class scriptedCapture final : public captureProvider {
 public:
  status AudioMode(const std::string& mode) override {
    std::lock_guard lock(mu);
    // The mode is recorded even when the call then fails; only "mobile" can fail, and only when
    // audioFailure is set.
    modes.push_back(mode);
    if (mode == "mobile" && audioFailure) return fail(*audioFailure);
    return {};
  }
  audioPacket AudioPacket(const std::string&) override {
    std::lock_guard lock(mu);
    return audio;
  }
  focusState Focus() override { return {true, false}; }
  result<std::vector<std::uint8_t>> Frame(const displayOptions& options) override {
    auto now = [this] { return time ? time->now() : std::chrono::steady_clock::now(); };
    // began is read before the jump or sleep, so with a manual clock the matching ends entry minus
    // starts entry equals captureTime. The wait happens outside the lock, so other calls are not
    // held up.
    auto began = now();
    if (captureTime > 0ms) {
      if (time) {
        time->jump(captureTime);
      } else {
        std::this_thread::sleep_for(captureTime);
      }
    }
    std::lock_guard lock(mu);
    requests.push_back(options);
    starts.push_back(began);
    ends.push_back(now());
    // A failed grab is still recorded in requests and times and counts in frameCount.
    if (frameFailure) return fail("grab failed");
    // Sizes follow the request count and the last entry repeats: with {500, 200}, frames 1, 2 and
    // 3 are 500, 200 and 200 bytes. Every byte holds the request count, truncated to eight bits.
    std::size_t size = frameSizes.empty() ? 1000 : frameSizes[std::min(requests.size() - 1, frameSizes.size() - 1)];
    return std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(requests.size()));
  }
  // While still is set, a request like the last one finds the picture unchanged.
  result<changedFrame> ChangedFrame(const displayOptions& options) override {
    {
      std::lock_guard lock(mu);
      ++changedAsks;
      // An unchanged answer adds nothing to requests, so frameCount stays the same while
      // changedAsks still rises. Frame locks mu itself, which is why the lock is released before
      // calling it.
      if (still && !requests.empty() && requests.back().Width == options.Width &&
          requests.back().Height == options.Height && requests.back().Quality == options.Quality) {
        return changedFrame{{}, true};
      }
    }
    auto jpeg = Frame(options);
    if (!jpeg) return std::unexpected(jpeg.error());
    return changedFrame{std::move(*jpeg), false};
  }
  status Input(const command& input) override {
    std::lock_guard lock(mu);
    inputs.push_back(input);
    return {};
  }

  std::size_t frameCount() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  std::vector<std::string> audioModes() {
    std::lock_guard lock(mu);
    return modes;
  }
  std::vector<command> inputList() {
    std::lock_guard lock(mu);
    return inputs;
  }

  std::mutex mu;
  // Left null, Frame sleeps for captureTime in real time.
  manualClock* time = nullptr;
  std::chrono::milliseconds captureTime = 0ms;
  std::vector<std::size_t> frameSizes;
  bool frameFailure = false;
  bool still = false;
  std::size_t changedAsks = 0;
  std::optional<std::string> audioFailure;
  audioPacket audio;
  std::vector<displayOptions> requests;
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
  std::vector<std::string> modes;
  std::vector<command> inputs;
};

}  // namespace oxae::testing
