// The media pump of one peer: JPEG frames on "frames" at the viewer's rate, and every
// tick audio, focus and route reports and the held-button safety release. Congestion
// drops work; nothing queues.

#include <algorithm>
#include <cstring>
#include <thread>

#include "capture/capture_provider.h"
#include "session/sharing_session.h"

namespace oxae {

namespace {

using clock = std::chrono::steady_clock;
using std::string;

constexpr std::size_t chunkSize = 16000;
constexpr std::size_t headerSize = 20;
constexpr std::size_t largestFrame = 2097152;
constexpr std::size_t smallestAudio = 13;
constexpr std::size_t largestAudio = 65535;

constexpr const char* audioUnavailable = "Audio Windows belum tersedia. Periksa perangkat playback.";
constexpr const char* audioChanged = "Perangkat audio berubah; matikan dan nyalakan suara HP.";
constexpr const char* captureFailed = "Layar Windows tidak dapat ditangkap";

void putLE(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::vector<std::uint8_t>> framePackets(std::span<const std::uint8_t> jpeg, std::uint32_t frameID,
                                                    std::uint16_t width, std::uint16_t height) {
  std::vector<std::vector<std::uint8_t>> packets;
  const std::size_t total = jpeg.size();
  if (total == 0 || total > largestFrame) return packets;
  packets.reserve((total + chunkSize - 1) / chunkSize);
  for (std::size_t offset = 0; offset < total; offset += chunkSize) {
    const std::size_t n = std::min(chunkSize, total - offset);
    std::vector<std::uint8_t> packet(headerSize + n);
    std::memcpy(packet.data(), "CVJ1", 4);
    putLE(packet.data() + 4, frameID, 4);
    putLE(packet.data() + 8, offset, 4);
    putLE(packet.data() + 12, total, 4);
    putLE(packet.data() + 16, width, 2);
    putLE(packet.data() + 18, height, 2);
    std::memcpy(packet.data() + headerSize, jpeg.data() + offset, n);
    packets.push_back(std::move(packet));
  }
  return packets;
}

clock::duration framePause(int fps, clock::duration elapsed) {
  const clock::duration period = clock::duration(std::chrono::seconds(1)) / std::max(fps, 1);
  return std::max<clock::duration>(period - elapsed, std::chrono::milliseconds(1));
}

void sharingSession::frameTask(const contextPtr& peerCtx, const dataChannelPtr& control,
                               const dataChannelPtr& frames) {
  std::uint32_t counter = 0;
  while (!peerCtx->done()) {
    const auto start = clock::now();
    const streamSettings current = getSettings();
    if (frames->bufferedAmount() < captureBufferLimit) {
      auto jpeg = capture->Frame({current.Width, current.Height, current.Quality, current.FPS});
      if (jpeg && !peerCtx->done()) {
        ++counter;
        auto packets = framePackets(*jpeg, counter, static_cast<std::uint16_t>(current.Width),
                                    static_cast<std::uint16_t>(current.Height));
        for (const auto& packet : packets) {
          // The rest of a frame is never sent later: the viewer drops incomplete frames.
          if (peerCtx->done() || frames->bufferedAmount() > frameBufferLimit) break;
          if (!frames->sendBinary(packet)) break;
        }
      } else if (!jpeg) {
        sendControl(control, orderedJson{{"type", "capture-error"}, {"message", captureFailed}});
      }
    }
    if (peerCtx->waitFor(framePause(current.FPS, clock::now() - start))) break;
  }
}

void sharingSession::media(const contextPtr& peerCtx, const std::shared_ptr<peerConnection>& connection,
                           const dataChannelPtr& control, const dataChannelPtr& frames,
                           const dataChannelPtr& audio) {
  const auto& timers = seams_.timers;
  std::thread frameWorker([&] { frameTask(peerCtx, control, frames); });

  string appliedMode = "desktop";
  string lastIssue;
  std::optional<clock::time_point> lastReport;
  auto nextTick = clock::now() + timers.mediaTick;
  while (!peerCtx->waitFor(std::max<clock::duration>(nextTick - clock::now(), clock::duration::zero()))) {
    nextTick += timers.mediaTick;
    if (nextTick < clock::now()) nextTick = clock::now() + timers.mediaTick;
    const streamSettings current = getSettings();

    // A failed switch is not retried until the viewer toggles sound again.
    const string wanted = current.Audio ? "mobile" : "desktop";
    if (wanted != appliedMode) {
      if (auto switched = capture->AudioMode(wanted); !switched) {
        sendControl(control, orderedJson{{"type", "audio-error"}, {"message", audioUnavailable}});
        lastIssue = switched.error().text;
      }
      appliedMode = wanted;
    }

    if (current.Audio) {
      audioPacket packet = capture->AudioPacket(current.AudioProfile);
      if (!packet.issue.empty() && packet.issue != lastIssue) {
        sendControl(control, orderedJson{{"type", "audio-error"}, {"message", audioChanged}});
        lastIssue = packet.issue;
      }
      const std::size_t size = packet.bytes.size();
      if (size >= smallestAudio && size <= largestAudio && audio->bufferedAmount() < audioBufferLimit) {
        (void)audio->sendBinary(packet.bytes);
      }
    }

    const auto now = clock::now();
    if (!lastReport || now - *lastReport > timers.reportEvery) {
      focusState focus = capture->Focus();
      sendControl(control, orderedJson{{"type", "focus"}, {"editable", focus.editable}, {"password", focus.password}});
      const string route = routeFor(*connection);
      update({{"route", route}});
      sendControl(control, orderedJson{{"type", "route"}, {"route", route}});
      lastReport = now;
    }

    {
      std::lock_guard lock(inputMu);
      if (held && clock::now() - inputTime > timers.heldRelease) {
        (void)capture->Input(command{.Action = "release"});
        held = false;
      }
    }
  }
  (void)capture->AudioMode("desktop");
  frameWorker.join();
}

}  // namespace oxae
