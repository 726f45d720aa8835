// oxae-bridge-testhost: the real bridge process with a synthetic screen and a scripted
// person at the PC, for end-to-end tests. Never shipped.
//   OXAE_TEST_APPROVE   "yes" (default) or "no": the answer to every viewer
//   OXAE_TEST_WEBSITE   "yes" (default) or "no": the answer when the public site asks to be
//                       linked (each answer logged); "prompt": ask as the product does
//                       (zenity on the display)
//   OXAE_TEST_INPUT_LOG a file that receives every injected command as a JSON line, with
//                       "receivedAt" (wall clock, ms) added
//   OXAE_TEST_SCREEN    "x11": share the real X display (DISPLAY) instead of the synthetic
//                       screen, still with the scripted person at the PC
//   OXAE_TEST_FRAME_LOG a file that receives one JSON line per captured frame (the synthetic
//                       frame number drawn into its pixels, when the capture started and
//                       when the JPEG was ready (wall clock, ms), its size and the bytes
//                       waiting on "frames" just before), one per frame period skipped
//                       because too much was waiting, and one per frame cut short
//   OXAE_TEST_WINDOWS_BUILD "1": act as the Windows build, so the website setup runs
//                       (it publishes this executable as the site's Windows download)
//   OXAE_TEST_ANDROID_APK a file the website setup publishes as the Android app, in place
//                       of the one embedded at build time
//   OXAE_TEST_EXECUTABLE a file the website setup publishes as the Windows download, in
//                       place of this executable (a sanitizer build is far over the limit)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "capture/command_json.h"
#include "capture/native_capture.h"
#include "host/bridge.h"
#include "host/process.h"
#include "rtc/peer_connection.h"
#include "setup/cloudflare_client.h"
#include "session/sharing_session.h"
#include "tests/support/synthetic_capture.h"

namespace oxae {
namespace {

// CLOCK_REALTIME in milliseconds, so the browser's clock (performance.timeOrigin + now())
// can be compared with it.
double wallClockMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// What the frame task did, for the benchmark. The task reads the bytes waiting on "frames"
// once before each capture and, while packets of the current frame are still due, again
// while it waits for room for the next one; any other read decides whether this period
// captures at all. A frame with packets still due when the next is captured was cut short.
class frameProbe {
 public:
  explicit frameProbe(const std::string& path) : log_(path, std::ios::app) {}

  void newChannel() {
    std::lock_guard lock(mu_);
    due_ = 0;
  }

  void captured(std::uint32_t number, double capturedAt, double encodedAt, std::size_t bytes,
                const displayOptions& options) {
    std::lock_guard lock(mu_);
    if (due_ > 0) write({{"cut", frame_}, {"packetsLeft", due_}, {"at", capturedAt}});
    frame_ = number;
    due_ = bytes == 0 || bytes > 2097152 ? 0 : (bytes + 15999) / 16000;
    write({{"frame", number}, {"capturedAt", capturedAt}, {"encodedAt", encodedAt}, {"bytes", bytes},
           {"buffered", lastRead_}, {"width", options.Width}, {"height", options.Height},
           {"quality", options.Quality}, {"fps", options.FPS}});
  }

  void bufferRead(std::uint64_t buffered) {
    std::lock_guard lock(mu_);
    if (due_ > 0) return;
    lastRead_ = buffered;
    if (buffered >= captureBufferLimit) write({{"skip", true}, {"buffered", buffered}, {"at", wallClockMs()}});
  }

  void sent(bool ok) {
    std::lock_guard lock(mu_);
    if (!ok && due_ > 0) write({{"cut", frame_}, {"packetsLeft", due_}, {"at", wallClockMs()}});
    if (!ok) due_ = 0;
    if (due_ > 0) --due_;
  }

 private:
  void write(const orderedJson& line) { log_ << writeJSON(line) << std::endl; }

  std::mutex mu_;
  std::ofstream log_;
  std::size_t due_ = 0;
  std::uint32_t frame_ = 0;
  std::uint64_t lastRead_ = 0;
};

// "frames" as the session sees it, with its buffered-amount reads and sends reported.
class probedChannel final : public dataChannel {
 public:
  probedChannel(dataChannelPtr inner, std::shared_ptr<frameProbe> probe) : inner_(std::move(inner)), probe_(std::move(probe)) {
    probe_->newChannel();
  }
  std::string label() const override { return inner_->label(); }
  channelState readyState() const override { return inner_->readyState(); }
  std::uint64_t bufferedAmount() const override {
    const std::uint64_t buffered = inner_->bufferedAmount();
    probe_->bufferRead(buffered);
    return buffered;
  }
  void onOpen(std::function<void()> fn) override { inner_->onOpen(std::move(fn)); }
  void onMessage(std::function<void(bool, std::string_view)> fn) override { inner_->onMessage(std::move(fn)); }
  void onClose(std::function<void()> fn) override { inner_->onClose(std::move(fn)); }
  status sendText(std::string_view text) override { return inner_->sendText(text); }
  status sendBinary(std::span<const std::uint8_t> data) override {
    status sent = inner_->sendBinary(data);
    probe_->sent(sent.has_value());
    return sent;
  }
  void close() override { inner_->close(); }

 private:
  dataChannelPtr inner_;
  std::shared_ptr<frameProbe> probe_;
};

class probedPeer final : public peerConnection {
 public:
  probedPeer(std::shared_ptr<peerConnection> inner, std::shared_ptr<frameProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  void onDataChannel(std::function<void(dataChannelPtr)> fn) override {
    inner_->onDataChannel([fn = std::move(fn), probe = probe_](dataChannelPtr channel) {
      if (channel->label() == "frames") channel = std::make_shared<probedChannel>(std::move(channel), probe);
      fn(std::move(channel));
    });
  }
  void onStateChange(std::function<void(connectionState)> fn) override { inner_->onStateChange(std::move(fn)); }
  connectionState state() const override { return inner_->state(); }
  status setRemoteOffer(const contextPtr& ctx, const std::string& sdp) override {
    return inner_->setRemoteOffer(ctx, sdp);
  }
  result<std::string> createAnswer(const contextPtr& ctx, std::chrono::milliseconds gatherLimit) override {
    return inner_->createAnswer(ctx, gatherLimit);
  }
  status addRemoteCandidate(const iceCandidate& candidate) override { return inner_->addRemoteCandidate(candidate); }
  std::optional<candidatePair> selectedPair() const override { return inner_->selectedPair(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<peerConnection> inner_;
  std::shared_ptr<frameProbe> probe_;
};

// The synthetic screen, with each command (and, when asked, each frame) also written where
// the test or the benchmark can read it.
class loggedCapture final : public captureProvider {
 public:
  loggedCapture(std::string logPath, std::shared_ptr<frameProbe> probe)
      : logPath_(std::move(logPath)), probe_(std::move(probe)) {}
  status AudioMode(const std::string& mode) override { return screen_.AudioMode(mode); }
  audioPacket AudioPacket(const std::string& profile) override { return screen_.AudioPacket(profile); }
  focusState Focus() override { return screen_.Focus(); }
  result<std::vector<std::uint8_t>> Frame(const displayOptions& options) override {
    if (!probe_) return screen_.Frame(options);
    // Frame is called by one frame task at a time, so the count read here is the number
    // the picture about to be made carries.
    const std::uint32_t number = screen_.frames();
    const double capturedAt = wallClockMs();
    auto jpeg = screen_.Frame(options);
    probe_->captured(number, capturedAt, wallClockMs(), jpeg ? jpeg->size() : 0, options);
    return jpeg;
  }
  status Input(const command& input) override {
    const double receivedAt = wallClockMs();
    if (!logPath_.empty()) {
      orderedJson line = encodeValue(input);
      line["receivedAt"] = receivedAt;
      std::lock_guard lock(mu_);
      std::ofstream(logPath_, std::ios::app) << writeJSON(line) << "\n";
    }
    return screen_.Input(input);
  }

 private:
  std::string logPath_;
  std::shared_ptr<frameProbe> probe_;
  std::mutex mu_;
  syntheticCapture screen_;
};

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace
}  // namespace oxae

int main(int argc, char** argv) {
  using namespace oxae;
  if (auto loaded = loadSettings(); !loaded) {
    std::fprintf(stderr, "oxae-bridge-testhost: %s\n", loaded.error().text.c_str());
    return 2;
  }
  const bool approve = variable("OXAE_TEST_APPROVE") != "no";
  const std::string inputLog = variable("OXAE_TEST_INPUT_LOG");
  const std::string frameLog = variable("OXAE_TEST_FRAME_LOG");
  const std::string website = variable("OXAE_TEST_WEBSITE");
  return platformMain(std::vector<std::string>(argv + 1, argv + argc), [&](bridge& owner) {
    owner.windows = true;
    if (variable("OXAE_TEST_WINDOWS_BUILD") == "1") owner.windowsBuild = true;
    const std::string apk = variable("OXAE_TEST_ANDROID_APK");
    const std::string executable = variable("OXAE_TEST_EXECUTABLE");
    if (!apk.empty() || !executable.empty()) {
      owner.deployFactory = [made = owner.deployFactory, apk, executable] {
        constexpr std::size_t limit = 64 * 1024 * 1024;
        auto client = made();
        if (!apk.empty()) {
          client->read = [read = client->read, apk](const std::string& path) -> result<std::string> {
            if (path == "setup/Oxa.apk") return readFileLimited(apk, limit);
            return read(path);
          };
        }
        if (!executable.empty()) client->self = [executable] { return readFileLimited(executable, limit); };
        return client;
      };
    }
    std::shared_ptr<frameProbe> probe = frameLog.empty() ? nullptr : std::make_shared<frameProbe>(frameLog);
    owner.provider = [inputLog, probe] { return std::make_shared<loggedCapture>(inputLog, probe); };
    if (variable("OXAE_TEST_SCREEN") == "x11") owner.provider = [] { return newNativeCapture(); };
    if (probe) {
      owner.peerFactory = [made = owner.peerFactory, probe](const rtcConfiguration& configuration)
          -> result<std::shared_ptr<peerConnection>> {
        auto peer = made(configuration);
        if (!peer) return peer;
        return std::make_shared<probedPeer>(*peer, probe);
      };
    }
    owner.approve = [approve](const contextPtr& ctx, const std::string& label) {
      logLine("test host: viewer \"" + label + "\" " + (approve ? "approved" : "denied"));
      return approve && !ctx->done();
    };
    if (website != "prompt") {
      const bool allow = website != "no";
      owner.hosted.approve = [allow](const contextPtr& ctx) {
        logLine(std::string("test host: website ") + (allow ? "approved" : "denied"));
        return allow && !ctx->done();
      };
    }
  });
}
