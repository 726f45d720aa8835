// The control channel's messages, whatever a viewer sends, through handleControl on a
// session with a media pump installed: every command the provider is asked to play
// passes validate with its positions in range, everything said back is JSON of a
// known type, the stored settings stay valid, and the frame flow the acknowledgements
// feed never shapes a frame outside the viewer's bounds nor holds captures for good.
//
// Input: lines. A line starting with \x01 arrives as a binary message, one starting
// with \x02 is a program for the pump (pairs of op and argument bytes, below), and any
// other line arrives as a text message, after which the pump takes one 40 ms turn.
//
// The pump is installed but not started: the fuzzer plays its part on the frame flow
// itself, on a clock it moves, so each input runs the same way every time.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "capture/input.h"
#include "session/sharing_session.h"

namespace oxae {

struct sharingSessionProbe {
  static void install(sharingSession& session, std::unique_ptr<mediaPump> pump) {
    mutexLock lock(session.peerMu);
    session.pump = std::move(pump);
  }
};

}  // namespace oxae

namespace {

using namespace oxae;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

void check(bool holds) {
  if (!holds) std::abort();
}

class stillClock final : public mediaClock {
 public:
  steady::time_point now() override { return at; }
  bool waitUntil(const contextPtr& ctx, steady::time_point) override { return ctx->done(); }
  steady::time_point at = steady::time_point(std::chrono::hours(1));
};

class recordingChannel final : public dataChannel {
 public:
  explicit recordingChannel(std::string name) : name_(std::move(name)) {}
  std::string label() const override { return name_; }
  channelState readyState() const override { return channelState::open; }
  std::uint64_t bufferedAmount() const override { return buffered; }
  void onOpen(std::function<void()>) override {}
  void onMessage(std::function<void(bool, std::string_view)>) override {}
  void onClose(std::function<void()>) override {}
  status sendText(std::string_view text) override {
    texts.emplace_back(text);
    return {};
  }
  status sendBinary(std::span<const std::uint8_t>) override { return {}; }
  void close() override {}

  std::uint64_t buffered = 0;
  std::vector<std::string> texts;

 private:
  std::string name_;
};

class recordingCapture final : public captureProvider {
 public:
  status AudioMode(const std::string& mode) override {
    modes.push_back(mode);
    return {};
  }
  audioPacket AudioPacket(const std::string&) override { return {}; }
  focusState Focus() override { return {}; }
  result<std::vector<std::uint8_t>> Frame(const displayOptions&) override { std::abort(); }
  status Input(const command& input) override {
    inputs.push_back(input);
    if (failing) return fail("input refused");
    return {};
  }

  bool failing = false;
  std::vector<command> inputs;
  std::vector<std::string> modes;
};

// Only there for the pump's route report, which an unstarted pump never makes.
class idlePeer final : public peerConnection {
 public:
  void onDataChannel(std::function<void(dataChannelPtr)>) override {}
  void onStateChange(std::function<void(connectionState)>) override {}
  connectionState state() const override { return connectionState::connected; }
  status setRemoteOffer(const contextPtr&, const std::string&) override { return {}; }
  result<std::string> createAnswer(const contextPtr&, std::chrono::milliseconds) override { return ""; }
  status addRemoteCandidate(const iceCandidate&) override { return {}; }
  std::optional<candidatePair> selectedPair() const override { return std::nullopt; }
  void close() override {}
};

struct rig {
  std::shared_ptr<stillClock> time = std::make_shared<stillClock>();
  std::shared_ptr<recordingCapture> capture = std::make_shared<recordingCapture>();
  std::shared_ptr<recordingChannel> control = std::make_shared<recordingChannel>("control");
  std::shared_ptr<sharingSession> session;
  std::shared_ptr<frameFlow> flow;
  std::size_t textsChecked = 0;
  std::size_t inputsChecked = 0;
  std::uint32_t counter = 0;
  // When each frame was sent; the flow may hold captures only for frames this recent.
  std::deque<steady::time_point> sentAt;

  rig() {
    sessionSeams seams;
    seams.clock = time;
    session = std::make_shared<sharingSession>(std::move(seams));
    session->capture = capture;
    auto pump = session->mediaPumpFor(std::make_shared<idlePeer>(),
                                      channelSink(control, std::make_shared<recordingChannel>("frames"),
                                                  std::make_shared<recordingChannel>("audio")));
    flow = pump->flow();
    sharingSessionProbe::install(*session, std::move(pump));
  }

  void deliver(bool text, std::string_view data) {
    session->handleControl(text, data, control);
    checkSession();
  }

  void checkSession() {
    const streamSettings stored = session->getSettings();
    check(stored.valid());
    for (; textsChecked < control->texts.size(); ++textsChecked) {
      auto said = nlohmann::json::parse(control->texts[textsChecked], nullptr, false);
      check(!said.is_discarded() && said.is_object() && said.contains("type") && said["type"].is_string());
      const std::string type = said["type"];
      check(type == "settings" || type == "error" || type == "input-error");
      if (type == "settings") {
        auto echoed = decodeJSON<streamSettings>(said["settings"].dump(), 0, jsonMode::strict);
        check(echoed && echoed->valid() && encodeJSON(*echoed) == encodeJSON(stored));
      }
    }
    for (; inputsChecked < capture->inputs.size(); ++inputsChecked) {
      const command& played = capture->inputs[inputsChecked];
      check(validate(played).has_value());
      check(played.X >= 0 && played.X <= 1 && played.Y >= 0 && played.Y <= 1);
      // Only a relative movement plays DX and DY.
      if (played.Action == "relative") check(std::abs(played.DX) <= 1 && std::abs(played.DY) <= 1);
    }
  }

  // mayCapture, which may refuse only while framesInFlight frames sent in the last
  // 3 s are unanswered; acknowledgements only lower that count.
  bool mayCapture() {
    const auto now = time->at;
    while (!sentAt.empty() && now - sentAt.front() > 3s) sentAt.pop_front();
    const bool allowed = flow->mayCapture(now);
    if (sentAt.size() < framesInFlight) check(allowed);
    return allowed;
  }

  // The pump's turn: a frame when the flow allows one, captured as the flow shapes it.
  void turn(std::size_t bytes) {
    if (!mayCapture()) return;
    const streamSettings wanted = session->getSettings();
    const displayOptions shape = flow->shape(wanted, time->at);
    check(shape.Width <= wanted.Width && shape.Height <= wanted.Height && shape.Quality <= wanted.Quality);
    check(shape.Width >= 320 && shape.Height >= 180 && shape.Quality >= 40 && shape.FPS == wanted.FPS);
    flow->sent(++counter, bytes, time->at);
    sentAt.push_back(time->at);
  }

  void program(std::string_view code) {
    for (std::size_t i = 0; i + 1 < code.size(); i += 2) {
      const auto op = static_cast<unsigned char>(code[i]) % 5;
      const auto arg = static_cast<unsigned char>(code[i + 1]);
      switch (op) {
        case 0:
          // Up to 4 s, or minutes at once: a viewer in the background.
          time->at += arg < 200 ? arg * 20ms : (arg - 199) * std::chrono::duration_cast<steady::duration>(60s);
          break;
        case 1:
          turn(std::size_t(arg) * 2000 + 100);
          break;
        case 2: {
          // An acknowledgement as a viewer sends it: a recent frame, or one not sent yet.
          const std::uint32_t id = (arg & 0x80) ? counter + 1 : counter - (arg % 8);
          deliver(true, R"({"action":"frame-ack","id":)" + std::to_string(id) + "}");
          break;
        }
        case 3:
          (void)mayCapture();
          break;
        case 4:
          capture->failing = arg & 1;
          control->buffered = (arg & 2) ? controlBufferLimit + 1 : 0;
          break;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rig r;
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.starts_with('\x01')) {
      r.deliver(false, line.substr(1));
    } else if (line.starts_with('\x02')) {
      r.program(line.substr(1));
    } else {
      r.deliver(true, line);
      r.time->at += 40ms;
      r.turn(20000);
    }
  }
  r.checkSession();
  return 0;
}
