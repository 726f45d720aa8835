#pragma once
// The media pump of one peer: JPEG frames on "frames" at the viewer's rate, and every
// tick audio, focus and route reports and the held-button safety release. Congestion
// drops work; nothing queues beyond the channels' limits. A frame larger than what
// "frames" may hold is fed to it as it drains.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/json.h"
#include "base/task.h"
#include "rtc/peer_connection.h"
#include "session/frame_flow.h"
#include "session/media_clock.h"
#include "session/stream_settings.h"

namespace oxae {

class captureProvider;

inline constexpr std::uint64_t controlBufferLimit = 32768;
inline constexpr std::uint64_t captureBufferLimit = 131072;
inline constexpr std::uint64_t frameBufferLimit = 524288;
inline constexpr std::uint64_t audioBufferLimit = 65536;

// Where the pump's output goes: the peer's control, frames and audio channels.
class mediaSink {
 public:
  virtual ~mediaSink() = default;

  virtual std::uint64_t framesBuffered() const = 0;
  virtual bool sendFrame(std::span<const std::uint8_t> packet) = 0;
  virtual std::uint64_t audioBuffered() const = 0;
  virtual void sendAudio(std::span<const std::uint8_t> packet) = 0;
  // Dropped, not queued, while control is not open or holds over controlBufferLimit.
  virtual void sendControl(const orderedJson& message) = 0;
};

// Sends message on channel unless it is not open or holds over controlBufferLimit.
void sendControlMessage(const dataChannelPtr& channel, const orderedJson& message);

// A sink over one peer's three data channels.
std::shared_ptr<mediaSink> channelSink(dataChannelPtr control, dataChannelPtr frames, dataChannelPtr audio);

// What the pump reads from, and reports to, the session it serves.
struct mediaSource {
  std::shared_ptr<captureProvider> capture;
  std::function<streamSettings()> settings;
  // The peer's route now ("negotiating", "internet-direct", "cloudflare-relay").
  std::function<std::string()> route;
  // Records the route in the sharing state; the pump also sends it on control.
  std::function<void(const std::string& route)> reportRoute;
  // Releases a button held longer than the quiet period; called at the end of every tick.
  std::function<void()> releaseHeldInput;
};

// An unchanged picture is sent again this long after the channel passed it on, unless
// the viewer acknowledged it: "frames" may lose a packet, and a lost packet must not
// leave a still screen broken on a viewer that cannot say so.
inline constexpr std::chrono::seconds stillRefresh{1};
// The longest one frame may take to go out whole while the channel drains; a frame that
// cannot is abandoned and the next one is captured smaller.
inline constexpr std::chrono::seconds frameSendLimit{2};

class mediaPump {
 public:
  using clock = std::chrono::steady_clock;

  mediaPump(mediaSource source, std::shared_ptr<mediaSink> sink, mediaClockPtr time, clock::duration tick,
            clock::duration reportEvery);
  ~mediaPump() { (void)stop(); }
  mediaPump(const mediaPump&) = delete;
  mediaPump& operator=(const mediaPump&) = delete;

  // Starts the frame task and the tick task; both end when peerCtx ends or on stop.
  // A pump starts once.
  void start(const contextPtr& peerCtx);
  // Ends both tasks and joins each within bound; true when both had returned. The tick
  // task switches audio back to "desktop" as it ends.
  bool stop(clock::duration bound = defaultStopBound);

  // The pace of frames against the viewer's acknowledgements.
  const std::shared_ptr<frameFlow>& flow() const;

 private:
  struct state;
  std::shared_ptr<const state> state_;
  bool started_ = false;
  task frames_;
  task ticks_;
};

// How long the frame task waits after a frame that took elapsed: the period of fps
// less elapsed, at least 1 ms.
std::chrono::steady_clock::duration framePause(int fps, std::chrono::steady_clock::duration elapsed);

}  // namespace oxae
