#include "session/media_pump.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "capture/capture_provider.h"
#include "session/packets.h"

namespace oxae {

namespace {

using clock = std::chrono::steady_clock;
using std::string;

constexpr const char* audioUnavailable = "Audio Windows belum tersedia. Periksa perangkat playback.";
constexpr const char* audioChanged = "Perangkat audio berubah; matikan dan nyalakan suara HP.";
constexpr const char* captureFailed = "Layar Windows tidak dapat ditangkap";
// How often a frame waiting for room looks at the channel again: a 16 KB packet drains
// in 16 ms at 8 Mbit/s.
constexpr auto drainPoll = std::chrono::milliseconds(4);

class channels final : public mediaSink {
 public:
  channels(dataChannelPtr control, dataChannelPtr frames, dataChannelPtr audio)
      : control_(std::move(control)), frames_(std::move(frames)), audio_(std::move(audio)) {}

  std::uint64_t framesBuffered() const override { return frames_->bufferedAmount(); }
  bool sendFrame(std::span<const std::uint8_t> packet) override { return frames_->sendBinary(packet).has_value(); }
  std::uint64_t audioBuffered() const override { return audio_->bufferedAmount(); }
  void sendAudio(std::span<const std::uint8_t> packet) override { (void)audio_->sendBinary(packet); }
  void sendControl(const orderedJson& message) override { sendControlMessage(control_, message); }

 private:
  dataChannelPtr control_, frames_, audio_;
};

// A picture made afresh, even when the screen has not changed.
result<changedFrame> newPicture(captureProvider& capture, const displayOptions& options) {
  auto jpeg = capture.Frame(options);
  if (!jpeg) return std::unexpected(jpeg.error());
  return changedFrame{std::move(*jpeg), false};
}

}  // namespace

void sendControlMessage(const dataChannelPtr& channel, const orderedJson& message) {
  if (!channel || channel->readyState() != channelState::open) return;
  if (channel->bufferedAmount() > controlBufferLimit) return;
  string text;
  try {
    text = writeJSON(message);
  } catch (const std::exception&) {
    return;
  }
  (void)channel->sendText(text);
}

std::shared_ptr<mediaSink> channelSink(dataChannelPtr control, dataChannelPtr frames, dataChannelPtr audio) {
  return std::make_shared<channels>(std::move(control), std::move(frames), std::move(audio));
}

clock::duration framePause(int fps, clock::duration elapsed) {
  const clock::duration period = clock::duration(std::chrono::seconds(1)) / std::max(fps, 1);
  return std::max<clock::duration>(period - elapsed, std::chrono::milliseconds(1));
}

// What both tasks read; it lives as long as either of them, even past a late stop.
struct mediaPump::state {
  mediaSource source;
  std::shared_ptr<mediaSink> sink;
  mediaClockPtr time;
  clock::duration tick;
  clock::duration reportEvery;
  std::shared_ptr<frameFlow> flow = std::make_shared<frameFlow>();

  void frames(const contextPtr& ctx) const;
  // Hands every packet to "frames"; false when the frame did not go out whole.
  bool sendWhole(const contextPtr& ctx, const std::vector<std::vector<std::uint8_t>>& packets) const;
  void ticks(const contextPtr& ctx) const;
};

bool mediaPump::state::sendWhole(const contextPtr& ctx, const std::vector<std::vector<std::uint8_t>>& packets) const {
  if (packets.empty()) return false;
  const auto giveUp = time->now() + frameSendLimit;
  for (const auto& packet : packets) {
    // Never more than the limit waits on the channel; the rest of a larger frame follows
    // as the channel drains. The viewer drops incomplete frames, so a frame that cannot
    // finish in time is abandoned, never resumed later.
    while (sink->framesBuffered() + packet.size() > frameBufferLimit) {
      const auto now = time->now();
      if (now >= giveUp || time->waitUntil(ctx, std::min(giveUp, now + drainPoll))) return false;
    }
    if (ctx->done() || !sink->sendFrame(packet)) return false;
  }
  return true;
}

void mediaPump::state::frames(const contextPtr& ctx) const {
  // A viewer that knows this answers each frame it drew with "frame-ack"; others ignore
  // it, and then nothing waits for acknowledgements.
  sink->sendControl(orderedJson{{"type", "frame-acks"}});
  std::uint32_t counter = 0;
  // The last picture that went out whole: its ID, its options, and when the channel had
  // passed it all on. Until one has, every capture is a new picture.
  bool haveWhole = false;
  std::uint32_t lastWholeId = 0;
  std::optional<clock::time_point> drainedAt;
  displayOptions lastOptions{};
  while (!ctx->done()) {
    const auto start = time->now();
    const streamSettings current = source.settings();
    const std::uint64_t buffered = sink->framesBuffered();
    if (haveWhole && !drainedAt && buffered == 0) drainedAt = start;
    if (buffered < captureBufferLimit && flow->mayCapture(start)) {
      const displayOptions options = flow->shape(current, start);
      // A still picture goes out again only when it may not have arrived: an acknowledging
      // viewer tells; an older one gets it again a while after it left.
      bool resend = false;
      if (haveWhole) {
        resend = flow->acknowledging() ? flow->lost(lastWholeId, start)
                                       : drainedAt && start - *drainedAt >= stillRefresh;
      }
      const bool fresh = !haveWhole || resend || options.Width != lastOptions.Width ||
                         options.Height != lastOptions.Height || options.Quality != lastOptions.Quality;
      result<changedFrame> picture = fresh ? newPicture(*source.capture, options) : source.capture->ChangedFrame(options);
      if (picture && !picture->unchanged && !ctx->done()) {
        ++counter;
        auto packets = framePackets(picture->jpeg, counter, static_cast<std::uint16_t>(current.Width),
                                    static_cast<std::uint16_t>(current.Height));
        haveWhole = sendWhole(ctx, packets);
        if (haveWhole) {
          flow->sent(counter, picture->jpeg.size(), time->now());
          lastWholeId = counter;
          drainedAt.reset();
          lastOptions = options;
        } else if (!ctx->done()) {
          flow->incomplete(time->now());
        }
      } else if (!picture) {
        sink->sendControl(orderedJson{{"type", "capture-error"}, {"message", captureFailed}});
      }
    }
    const auto now = time->now();
    if (time->waitUntil(ctx, now + framePause(current.FPS, now - start))) break;
  }
}

void mediaPump::state::ticks(const contextPtr& ctx) const {
  captureProvider& capture = *source.capture;
  string appliedMode = "desktop";
  string lastIssue;
  std::optional<clock::time_point> lastReport;
  auto nextTick = time->now() + tick;
  while (!time->waitUntil(ctx, nextTick)) {
    nextTick += tick;
    if (nextTick < time->now()) nextTick = time->now() + tick;
    const streamSettings current = source.settings();

    // A failed switch is not retried until the viewer toggles sound again.
    const string wanted = current.Audio ? "mobile" : "desktop";
    if (wanted != appliedMode) {
      if (auto switched = capture.AudioMode(wanted); !switched) {
        sink->sendControl(orderedJson{{"type", "audio-error"}, {"message", audioUnavailable}});
        lastIssue = switched.error().text;
      }
      appliedMode = wanted;
    }

    if (current.Audio) {
      audioPacket packet = capture.AudioPacket(current.AudioProfile);
      if (!packet.issue.empty() && packet.issue != lastIssue) {
        sink->sendControl(orderedJson{{"type", "audio-error"}, {"message", audioChanged}});
        lastIssue = packet.issue;
      }
      if (audioPacketSendable(packet.bytes.size()) && sink->audioBuffered() < audioBufferLimit) {
        sink->sendAudio(packet.bytes);
      }
    }

    const auto now = time->now();
    if (!lastReport || now - *lastReport > reportEvery) {
      focusState focus = capture.Focus();
      sink->sendControl(orderedJson{{"type", "focus"}, {"editable", focus.editable}, {"password", focus.password}});
      const string route = source.route();
      source.reportRoute(route);
      sink->sendControl(orderedJson{{"type", "route"}, {"route", route}});
      lastReport = now;
    }

    source.releaseHeldInput();
  }
  (void)capture.AudioMode("desktop");
}

mediaPump::mediaPump(mediaSource source, std::shared_ptr<mediaSink> sink, mediaClockPtr time, clock::duration tick,
                     clock::duration reportEvery)
    : state_(std::make_shared<const state>(
          state{std::move(source), std::move(sink), std::move(time), tick, reportEvery})) {}

void mediaPump::start(const contextPtr& peerCtx) {
  if (started_) return;
  started_ = true;
  frames_ = task("media-frames", [held = state_](const contextPtr& ctx) { held->frames(ctx); }, peerCtx);
  ticks_ = task("media-ticks", [held = state_](const contextPtr& ctx) { held->ticks(ctx); }, peerCtx);
}

const std::shared_ptr<frameFlow>& mediaPump::flow() const { return state_->flow; }

bool mediaPump::stop(clock::duration bound) {
  // Both end together; each then gets what is left of the bound.
  frames_.ctx()->cancel();
  ticks_.ctx()->cancel();
  const auto deadline = clock::now() + bound;
  const bool framesEnded = frames_.stop(bound);
  const bool ticksEnded = ticks_.stop(std::max<clock::duration>(deadline - clock::now(), clock::duration::zero()));
  return framesEnded && ticksEnded;
}

}  // namespace oxae
