// Our answering peer against a bare webrtcbin playing the viewer, on loopback only
// (the test runs inside a namespace holding just lo).

#include "rtc/peer_connection.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <malloc.h>
#include <mutex>
#include <set>
#include <thread>

#include "rtc/gst_handles.h"
#include "rtc/inbound_budget.h"
#include "rtc/serial_executor.h"
#include "tests/unit/rtc/offerer.h"

#if defined(__SANITIZE_ADDRESS__)
// Hands the allocator's quarantine and caches back to the system.
extern "C" void __sanitizer_purge_allocator();
// Tests here read resident memory: ASan's default quarantine alone would keep 256 MiB
// of freed memory resident. Options in the environment still come on top.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
#endif

namespace oxae {
namespace {

using namespace std::chrono_literals;
using testing::offeredChannel;
using testing::offerer;

constexpr auto patience = 10s;

thread_local bool onTestExecutor = false;

// What our peer reported, as seen from its callbacks.
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<connectionState> states;
  std::map<std::string, dataChannelPtr> channels;
  std::set<std::string> opened;
  std::set<std::string> closed;
  std::map<std::string, std::vector<testing::received>> messages;
  std::atomic<int> offExecutor = 0;
  // Channels given a message callback (all, unless a test says otherwise), and what
  // runs in it before the message is recorded, as a slow reader would.
  std::set<std::string> reading = {"control", "frames", "audio", "extra"};
  std::function<void(const std::string& label)> reader;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = patience) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }

  void check() {
    if (!onTestExecutor) ++offExecutor;
  }

  void attach(peerConnection& peer) {
    peer.onStateChange([this](connectionState state) {
      check();
      std::lock_guard lock(mu);
      states.push_back(state);
      cv.notify_all();
    });
    peer.onDataChannel([this](dataChannelPtr channel) {
      check();
      auto label = channel->label();
      channel->onOpen([this, label] {
        check();
        std::lock_guard lock(mu);
        opened.insert(label);
        cv.notify_all();
      });
      channel->onClose([this, label] {
        check();
        std::lock_guard lock(mu);
        closed.insert(label);
        cv.notify_all();
      });
      if (reading.contains(label)) {
        channel->onMessage([this, label](bool text, std::string_view data) {
          check();
          if (reader) reader(label);
          std::lock_guard lock(mu);
          messages[label].push_back({text, std::string(data)});
          cv.notify_all();
        });
      }
      std::lock_guard lock(mu);
      channels[label] = channel;
      cv.notify_all();
    });
  }

  dataChannelPtr channel(const std::string& label) {
    std::lock_guard lock(mu);
    auto found = channels.find(label);
    return found == channels.end() ? nullptr : found->second;
  }

  bool sawState(connectionState state) {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return bytes;
}

std::string asString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class peerTest : public ::testing::Test {
 protected:
  // Callbacks go to an executor of the test's, which marks its thread, so every
  // callback can check it was handed over rather than run on a GStreamer thread.
  rtcConfiguration configuration() {
    rtcConfiguration config;
    config.post = [this](std::function<void()> task) {
      executor_.post([task = std::move(task)] {
        onTestExecutor = true;
        task();
      });
    };
    return config;
  }

  // The viewer's three channels, an offer with its candidates, our answer, and the
  // channels open on both sides.
  void connect(const std::vector<std::string>& labels = {"control", "frames", "audio"}) {
    for (const auto& label : labels) viewerChannels[label] = viewer.createChannel(label);
    std::string offer = viewer.createOffer(true);
    auto made = newPeerConnection(configuration());
    ASSERT_TRUE(made.has_value()) << made.error().text;
    peer = *made;
    events.attach(*peer);
    ASSERT_TRUE(peer->setRemoteOffer(context::background(), offer).has_value());
    auto answer = peer->createAnswer(context::withCancel(context::background()));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    answerSDP = *answer;
    ASSERT_TRUE(viewer.setAnswer(answerSDP));
    for (const auto& label : labels) {
      ASSERT_TRUE(viewerChannels[label]->waitOpen(patience)) << label;
    }
    ASSERT_TRUE(events.waitFor([&] { return events.opened.size() == labels.size(); }));
  }

  void TearDown() override {
    if (peer) peer->close();
    EXPECT_EQ(events.offExecutor.load(), 0) << "a callback ran off the peer's executor";
  }

  offerer viewer;
  std::map<std::string, std::shared_ptr<offeredChannel>> viewerChannels;
  recorder events;
  std::shared_ptr<peerConnection> peer;
  std::string answerSDP;
  // Last, so it is gone (its thread joined) before anything its tasks touch.
  serialExecutor executor_;
};

TEST_F(peerTest, answerIsCompleteAndChannelsArriveOpen) {
  connect();
  EXPECT_NE(answerSDP.find("m=application"), std::string::npos);
  EXPECT_NE(answerSDP.find("webrtc-datachannel"), std::string::npos);
  EXPECT_GE(count(answerSDP, "a=candidate:"), 1u) << answerSDP;
  EXPECT_NE(answerSDP.find("127.0.0.1"), std::string::npos) << answerSDP;

  for (const char* label : {"control", "frames", "audio"}) {
    auto channel = events.channel(label);
    ASSERT_TRUE(channel) << label;
    EXPECT_EQ(channel->label(), label);
    EXPECT_EQ(channel->readyState(), channelState::open);
    // Only the channel-open acknowledgement may still be on its way.
    for (int i = 0; i < 100 && channel->bufferedAmount() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(channel->bufferedAmount(), 0u);
  }
  // The open reached our callback exactly once per channel.
  std::lock_guard lock(events.mu);
  EXPECT_EQ(events.opened, (std::set<std::string>{"control", "frames", "audio"}));
}

TEST_F(peerTest, connectionStateAndSelectedPair) {
  connect();
  ASSERT_TRUE(events.waitFor([&] { return events.sawState(connectionState::connected); }));
  EXPECT_EQ(peer->state(), connectionState::connected);
  {
    std::lock_guard lock(events.mu);
    EXPECT_EQ(events.states.back(), connectionState::connected);
    EXPECT_TRUE(events.sawState(connectionState::connecting));
  }
  auto pair = peer->selectedPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->localType, "host");
  EXPECT_EQ(pair->remoteType, "host");

  peer->close();
  EXPECT_EQ(peer->state(), connectionState::closed);
  EXPECT_FALSE(peer->selectedPair().has_value());
}

TEST_F(peerTest, textAndBinaryBothWays) {
  connect();
  auto control = events.channel("control");
  auto frames = events.channel("frames");
  auto audio = events.channel("audio");
  auto big = pattern(16020, 7);
  auto small = pattern(1, 200);

  ASSERT_TRUE(control->sendText(R"({"type":"route","route":"internet-direct"})").has_value());
  ASSERT_TRUE(frames->sendBinary(big).has_value());
  ASSERT_TRUE(audio->sendBinary(small).has_value());
  ASSERT_TRUE(control->sendBinary(big).has_value());

  auto onControl = viewerChannels["control"]->waitMessages(2, patience);
  ASSERT_EQ(onControl.size(), 2u);
  EXPECT_TRUE(onControl[0].text);
  EXPECT_EQ(onControl[0].data, R"({"type":"route","route":"internet-direct"})");
  EXPECT_FALSE(onControl[1].text);
  EXPECT_EQ(onControl[1].data, asString(big));
  auto onFrames = viewerChannels["frames"]->waitMessages(1, patience);
  ASSERT_EQ(onFrames.size(), 1u);
  EXPECT_FALSE(onFrames[0].text);
  EXPECT_EQ(onFrames[0].data, asString(big));
  auto onAudio = viewerChannels["audio"]->waitMessages(1, patience);
  ASSERT_EQ(onAudio.size(), 1u);
  EXPECT_EQ(onAudio[0].data, asString(small));

  std::string settings = R"({"action":"settings","settings":{"width":1600}})";
  ASSERT_TRUE(viewerChannels["control"]->sendText(settings));
  ASSERT_TRUE(viewerChannels["control"]->sendBinary(big));
  ASSERT_TRUE(events.waitFor([&] { return events.messages["control"].size() == 2; }));
  std::lock_guard lock(events.mu);
  EXPECT_TRUE(events.messages["control"][0].text);
  EXPECT_EQ(events.messages["control"][0].data, settings);
  EXPECT_FALSE(events.messages["control"][1].text);
  EXPECT_EQ(events.messages["control"][1].data, asString(big));
}

TEST_F(peerTest, bufferedAmountRisesUnderABurstAndDrains) {
  connect();
  auto frames = events.channel("frames");
  auto packet = pattern(16020, 1);
  constexpr int packets = 400;  // 6.4 MB, far more than one send can hand over at once
  std::uint64_t highest = 0;
  for (int i = 0; i < packets; ++i) {
    packet[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(frames->sendBinary(packet).has_value()) << i;
    highest = std::max(highest, frames->bufferedAmount());
  }
  EXPECT_GT(highest, 0u);
  auto arrived = viewerChannels["frames"]->waitMessages(packets, 30s);
  EXPECT_EQ(arrived.size(), static_cast<std::size_t>(packets));
  for (const auto& message : arrived) EXPECT_EQ(message.data.size(), 16020u);
  for (int i = 0; i < 100 && frames->bufferedAmount() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(frames->bufferedAmount(), 0u);
}

TEST_F(peerTest, closingOurPeerClosesTheViewersChannels) {
  connect();
  peer->close();
  for (const char* label : {"control", "frames", "audio"}) {
    EXPECT_TRUE(viewerChannels[label]->waitClosed(5s)) << label;
  }
  // Closed means closed: sends fail and no callback runs any more.
  auto control = events.channel("control");
  EXPECT_FALSE(control->sendText("late").has_value());
  EXPECT_EQ(control->readyState(), channelState::closed);
}

TEST_F(peerTest, channelClosedByEitherSide) {
  connect({"control", "frames", "audio", "extra"});
  // Ours closes one: the viewer sees it.
  events.channel("extra")->close();
  EXPECT_TRUE(viewerChannels["extra"]->waitClosed(5s));
  // The viewer closes one: we see it, the others stay open.
  viewerChannels["audio"]->close();
  ASSERT_TRUE(events.waitFor([&] { return events.closed.contains("audio"); }));
  EXPECT_EQ(events.channel("audio")->readyState(), channelState::closed);
  EXPECT_FALSE(events.channel("audio")->sendBinary(pattern(10, 0)).has_value());
  EXPECT_EQ(events.channel("control")->readyState(), channelState::open);
  EXPECT_TRUE(events.channel("control")->sendText("still here").has_value());
}

TEST_F(peerTest, trickledRemoteCandidatesByMidOrIndex) {
  for (const char* label : {"control", "frames", "audio"}) viewerChannels[label] = viewer.createChannel(label);
  std::string offer = viewer.createOffer(false);
  auto made = newPeerConnection(configuration());
  ASSERT_TRUE(made.has_value()) << made.error().text;
  peer = *made;
  events.attach(*peer);
  ASSERT_TRUE(peer->setRemoteOffer(context::background(), offer).has_value());
  auto answer = peer->createAnswer(context::background());
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  ASSERT_TRUE(viewer.setAnswer(*answer));

  auto gathered = viewer.candidates(patience);
  ASSERT_FALSE(gathered.empty());
  auto midAt = offer.find("a=mid:");
  ASSERT_NE(midAt, std::string::npos);
  std::string mid = offer.substr(midAt + 6, offer.find_first_of("\r\n", midAt) - midAt - 6);
  bool byMid = true;
  for (const auto& c : gathered) {
    iceCandidate candidate{c.candidate, std::nullopt, std::nullopt, ""};
    // Alternate between the two ways a browser names the media line.
    if (byMid) {
      candidate.sdpMid = mid;
    } else {
      candidate.sdpMLineIndex = static_cast<int>(c.mlineIndex);
    }
    byMid = !byMid;
    EXPECT_TRUE(peer->addRemoteCandidate(candidate).has_value()) << c.candidate;
  }
  EXPECT_TRUE(peer->addRemoteCandidate({"", std::nullopt, std::nullopt, ""}).has_value());
  ASSERT_TRUE(events.waitFor([&] { return events.opened.size() == 3; }));
  ASSERT_TRUE(events.waitFor([&] { return events.sawState(connectionState::connected); }));
}

TEST_F(peerTest, malformedRemoteCandidatesAreRefused) {
  connect();
  std::vector<iceCandidate> bad = {
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host", std::nullopt, std::nullopt, ""},  // no media line
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "nope", std::nullopt, ""},        // unknown mid
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host", std::nullopt, 5, ""},             // no such line
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host", std::nullopt, -1, ""},
      {"a=fingerprint:sha-256 00", std::nullopt, 0, ""},
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\na=setup:active", std::nullopt, 0, ""},
  };
  for (const auto& candidate : bad) {
    EXPECT_FALSE(peer->addRemoteCandidate(candidate).has_value()) << candidate.candidate;
  }
  EXPECT_EQ(events.channel("control")->readyState(), channelState::open);
}

TEST_F(peerTest, invalidOfferIsAnError) {
  auto made = newPeerConnection(configuration());
  ASSERT_TRUE(made.has_value());
  peer = *made;
  EXPECT_FALSE(peer->setRemoteOffer(context::background(), "this is not SDP").has_value());
}

TEST_F(peerTest, unknownPolicyIsRefused) {
  auto config = configuration();
  config.iceTransportPolicy = "public";
  EXPECT_FALSE(newPeerConnection(config).has_value());
}

TEST_F(peerTest, relayPolicyWithoutTurnFails) {
  viewer.createChannel("control");
  std::string offer = viewer.createOffer(true);
  auto config = configuration();
  config.iceTransportPolicy = "relay";
  config.iceServers = {{{"stun:127.0.0.1:3478"}, "", ""}};
  auto made = newPeerConnection(config);
  ASSERT_TRUE(made.has_value());
  peer = *made;
  ASSERT_TRUE(peer->setRemoteOffer(context::background(), offer).has_value());
  auto answer = peer->createAnswer(context::background(), 2s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text.find("relay"), std::string::npos) << answer.error().text;
}

// A TURN server that never answers keeps gathering open: the limit ends the wait,
// and cancelling the context ends it sooner, with the context's error.
TEST_F(peerTest, gatheringLimitAndCancellation) {
  viewer.createChannel("control");
  std::string offer = viewer.createOffer(true);
  auto config = configuration();
  config.iceTransportPolicy = "relay";
  config.iceServers = {{{"turn:127.0.0.1:9?transport=udp"}, "user", "secret"}};

  auto made = newPeerConnection(config);
  ASSERT_TRUE(made.has_value());
  peer = *made;
  ASSERT_TRUE(peer->setRemoteOffer(context::background(), offer).has_value());
  auto started = std::chrono::steady_clock::now();
  auto limited = peer->createAnswer(context::background(), 300ms);
  EXPECT_FALSE(limited.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  peer->close();

  made = newPeerConnection(config);
  ASSERT_TRUE(made.has_value());
  peer = *made;
  ASSERT_TRUE(peer->setRemoteOffer(context::background(), offer).has_value());
  auto ctx = context::withCancel(context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto cancelled = peer->createAnswer(ctx, 30s);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().text, canceledText);
}

TEST_F(peerTest, viewerVanishingIsReported) {
  connect();
  ASSERT_TRUE(events.waitFor([&] { return events.sawState(connectionState::connected); }));
  viewer.vanish();
  EXPECT_TRUE(events.waitFor(
      [&] { return events.sawState(connectionState::disconnected) || events.sawState(connectionState::failed); },
      60s));
}

// Holds whoever passes until it is opened.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  int entered = 0;

  void pass() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return opened; });
  }
  bool waitEntered(int count, std::chrono::milliseconds limit = patience) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return entered >= count; });
  }
  void open() {
    std::lock_guard lock(mu);
    opened = true;
    cv.notify_all();
  }
};

// Resident memory of this process, with the allocator's free memory given back first,
// so only what is still held counts.
std::size_t residentKiB() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A viewer flooding the channels the host never reads, at its full rate, while the
// host's control reader is stuck: nothing it sends piles up here. What waits for the
// stuck reader on "control" is bounded too, and the oldest messages are kept.
TEST_F(peerTest, floodedChannelsDoNotGrowMemoryAndControlIsBounded) {
  events.reading = {"control"};
  auto stuck = std::make_shared<gate>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  events.reader = [stuck, first](const std::string&) {
    if (first->exchange(false)) stuck->pass();
  };
  // However the test ends, the reader gets going again before the peer closes.
  struct opener {
    std::shared_ptr<gate> held;
    ~opener() { held->open(); }
  } release{stuck};
  connect();
  ASSERT_TRUE(viewerChannels["control"]->sendText("hold"));
  ASSERT_TRUE(stuck->waitEntered(1));

  constexpr int controlMessages = 2000;
  for (int i = 0; i < controlMessages; ++i) {
    ASSERT_TRUE(viewerChannels["control"]->sendText("message " + std::to_string(i) + std::string(1000, '.')));
  }
  // All of them on their way before the flood, which then pushes them through.
  for (int i = 0; i < 2000 && viewerChannels["control"]->bufferedAmount() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(viewerChannels["control"]->bufferedAmount(), 0u);

  auto frame = pattern(60000, 3);
  auto sound = pattern(1920, 4);
  auto& frames = *viewerChannels["frames"];
  auto& audio = *viewerChannels["audio"];
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  auto floodUntil = [&](std::size_t total) {
    while (sent < total && std::chrono::steady_clock::now() < deadline) {
      // The sender's own queue is kept short; SCTP's window then sets the rate.
      if (frames.bufferedAmount() > (1u << 20)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (!frames.sendBinary(frame) || !audio.sendBinary(sound)) return false;
      sent += frame.size() + sound.size();
    }
    return sent >= total;
  };
  // The first megabytes warm both pipelines and the allocator up; only what the
  // rest adds counts.
  ASSERT_TRUE(floodUntil(std::size_t(4) << 20)) << "sent " << sent;
  const std::size_t before = residentKiB();
  ASSERT_TRUE(floodUntil(std::size_t(36) << 20)) << "the flood did not get through in time: sent " << sent;
  const std::size_t after = residentKiB();
  // Held, those 32 MiB would all still be here (less the ~1 MiB the window holds).
  EXPECT_LT(after, before + 16 * 1024) << "resident before " << before << " KiB, after " << after << " KiB";

  stuck->open();
  ASSERT_TRUE(viewerChannels["control"]->sendText("end"));
  ASSERT_TRUE(events.waitFor([&] {
    auto& got = events.messages["control"];
    return !got.empty() && got.back().data == "end";
  }));
  std::lock_guard lock(events.mu);
  const auto& got = events.messages["control"];
  // "hold", as many as the bound lets wait behind it, and "end".
  ASSERT_EQ(got.size(), inboundMessageLimit + 2);
  EXPECT_EQ(got.front().data, "hold");
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_TRUE(got[i].data.starts_with("message " + std::to_string(i - 1) + ".")) << i;
  }
  EXPECT_TRUE(events.messages["frames"].empty());
  EXPECT_TRUE(events.messages["audio"].empty());
}

// Taking a remote offer makes the transport's elements on webrtcbin's own thread:
// holding that thread keeps the offer from ever being taken.
class transportHold {
 public:
  transportHold() {
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    // GLib owns a reference for the hook: a call still running when the hook goes
    // keeps its gate.
    hook_ = g_signal_add_emission_hook(signal_, 0, held, sharedData<gate>::make(gate_), sharedData<gate>::release);
  }
  ~transportHold() {
    gate_->open();
    g_signal_remove_emission_hook(signal_, hook_);
  }
  gate& holding() { return *gate_; }

 private:
  static gboolean held(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* bin = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (std::string_view(G_OBJECT_TYPE_NAME(bin)) == "GstDtlsSrtpEnc") sharedData<gate>::from(data).pass();
    return TRUE;
  }
  guint signal_ = 0;
  gulong hook_ = 0;
  std::shared_ptr<gate> gate_ = std::make_shared<gate>();
};

// Taking the offer waits on the library; a stop (the context) or a close ends that
// wait at once, while the library is still stuck.
TEST_F(peerTest, takingTheOfferEndsWithTheContextOrClose) {
  for (const bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "close" : "context");
    offerer sender;
    sender.createChannel("control");
    std::string offer = sender.createOffer(true);
    auto made = newPeerConnection(configuration());
    ASSERT_TRUE(made.has_value());
    auto taking = *made;

    auto hold = std::make_unique<transportHold>();
    auto ctx = context::withCancel(context::background());
    std::promise<status> outcome;
    std::thread caller([&] { outcome.set_value(taking->setRemoteOffer(ctx, offer)); });
    const bool entered = hold->holding().waitEntered(1);
    std::thread closer;
    if (byClose) {
      closer = std::thread([&] { taking->close(); });
    } else {
      ctx->cancel();
    }
    auto result = outcome.get_future();
    // The library's thread is still held here: the wait ended on its own account.
    const bool returned = result.wait_for(patience) == std::future_status::ready;
    hold.reset();
    caller.join();
    if (closer.joinable()) closer.join();
    taking->close();
    ASSERT_TRUE(entered);
    ASSERT_TRUE(returned);
    auto taken = result.get();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().text, byClose ? "peer connection closed" : canceledText);
  }
}

// Threads of this process that run a webrtcbin's ICE agent: one per pipeline alive.
int iceThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("webrtcbin") && name.find(":ic") != std::string::npos) ++n;
  }
  return n;
}

TEST_F(peerTest, closingFreesThePipeline) {
  const int before = iceThreads();  // the viewer's
  connect();
  ASSERT_TRUE(events.waitFor([&] { return events.sawState(connectionState::connected); }));
  ASSERT_EQ(iceThreads(), before + 1);
  peer->close();
  // A pipeline that outlives its peer keeps its ICE thread and sockets for good.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (iceThreads() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(iceThreads(), before);
}

TEST(peerDefaults, callbacksRunOnTheirOwnThreadWithoutAnExecutor) {
  offerer viewer;
  auto control = viewer.createChannel("control");
  std::string offer = viewer.createOffer(true);
  auto made = newPeerConnection(rtcConfiguration{});
  ASSERT_TRUE(made.has_value());
  auto peer = *made;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  bool open = false;
  peer->onDataChannel([&](dataChannelPtr channel) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    channel->onOpen([&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      open = true;
      cv.notify_all();
    });
  });
  ASSERT_TRUE(peer->setRemoteOffer(context::background(), offer).has_value());
  auto answer = peer->createAnswer(context::background());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(viewer.setAnswer(*answer));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, patience, [&] { return open; }));
  EXPECT_EQ(threads.size(), 1u);
  lock.unlock();
  peer->close();
}

}  // namespace
}  // namespace oxae

namespace oxae {
namespace {

// A callback may close its own peer (and drop the last reference to it) on the
// peer's own executor thread without deadlocking.
TEST(peerDefaults, closingFromInsideACallback) {
  testing::offerer viewer;
  viewer.createChannel("control");
  std::string offer = viewer.createOffer(true);
  auto made = newPeerConnection(rtcConfiguration{});
  ASSERT_TRUE(made.has_value());
  auto peer = std::move(*made);
  std::weak_ptr<peerConnection> watch = peer;
  std::promise<void> closed;
  peer->onDataChannel([peer, &closed](dataChannelPtr channel) mutable {
    peer->close();
    peer.reset();
    EXPECT_EQ(channel->readyState(), channelState::closed);
    closed.set_value();
  });
  ASSERT_TRUE(peer->setRemoteOffer(context::background(), offer).has_value());
  auto answer = peer->createAnswer(context::background());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(viewer.setAnswer(*answer));
  peer.reset();
  ASSERT_EQ(closed.get_future().wait_for(patience), std::future_status::ready);
  for (int i = 0; i < 100 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace oxae
