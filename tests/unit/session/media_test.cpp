// The media pump against fake channels on a clock the test moves: pacing, congestion
// limits, frame IDs, audio switching and issue reports, focus and route reports, the
// held-button release, and stopping.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "session/sharing_session.h"
#include "tests/unit/session/fakes.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;
using testing::fakeChannel;
using testing::fakeHost;
using testing::fakePeer;
using testing::manualClock;
using testing::scriptedCapture;

std::uint32_t frameID(const std::vector<std::uint8_t>& packet) {
  return packet[4] | packet[5] << 8 | packet[6] << 16 | static_cast<std::uint32_t>(packet[7]) << 24;
}

struct pumpRig {
  fakeHost host;
  std::shared_ptr<manualClock> clock = std::make_shared<manualClock>();
  std::shared_ptr<scriptedCapture> capture = std::make_shared<scriptedCapture>();
  std::shared_ptr<sharingSession> session;
  std::shared_ptr<fakePeer> peer = std::make_shared<fakePeer>();
  std::shared_ptr<fakeChannel> control = std::make_shared<fakeChannel>("control");
  std::shared_ptr<fakeChannel> frames = std::make_shared<fakeChannel>("frames");
  std::shared_ptr<fakeChannel> audio = std::make_shared<fakeChannel>("audio");
  contextPtr peerCtx;
  std::unique_ptr<mediaPump> pump;

  explicit pumpRig(sessionTimers timers = {}, streamSettings settings = {}) {
    sessionSeams seams;
    seams.timers = timers;
    seams.clock = clock;
    capture->time = clock.get();
    session = std::make_shared<sharingSession>(std::move(seams));
    session->bridge = &host;
    session->ctx = context::withCancel(context::background());
    session->done = std::make_shared<signal>();
    session->capture = capture;
    session->settings = settings;
  }
  void start() {
    peerCtx = context::withCancel(session->ctx);
    pump = session->mediaPumpFor(peer, channelSink(control, frames, audio));
    pump->start(peerCtx);
  }
  void stop() {
    if (!pump) return;
    peerCtx->cancel();
    EXPECT_TRUE(pump->stop());
    pump.reset();
  }
  ~pumpRig() { stop(); }

  // Moves the pump's time on until test holds, at most limit.
  bool waitUntil(const std::function<bool()>& test, std::chrono::milliseconds limit = 5s) {
    return clock->advanceUntil(test, limit);
  }
  // Lets limit of the pump's time pass.
  void pass(std::chrono::milliseconds limit) { EXPECT_TRUE(clock->advance(limit)); }
};

TEST(FramePause, PeriodLessCaptureTimeWithOneMillisecondFloor) {
  const std::chrono::steady_clock::duration second = 1s;
  struct row {
    int fps;
    std::chrono::milliseconds elapsed;
    std::chrono::steady_clock::duration pause;
  };
  const row rows[] = {
      {30, 50ms, 1ms},  {30, 0ms, second / 30}, {15, 10ms, second / 15 - 10ms},
      {5, 199ms, 1ms},  {5, 100ms, 100ms},                       {30, 32ms, second / 30 - 32ms},
      {30, 34ms, 1ms},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.fps << " fps after " << r.elapsed.count() << " ms");
    EXPECT_EQ(framePause(r.fps, r.elapsed), r.pause);
  }
}

TEST(MediaPump, NoCaptureWhileFramesChannelHoldsTooMuch) {
  pumpRig rig({}, [] {
    streamSettings s;
    s.FPS = 30;
    s.Audio = false;
    return s;
  }());
  rig.frames->buffered = captureBufferLimit;
  rig.start();
  rig.pass(300ms);
  EXPECT_EQ(rig.capture->frameCount(), 0u);
  rig.frames->buffered = captureBufferLimit - 1;
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->frameCount() >= 2; }));
  rig.stop();
  // The capture request follows the settings.
  auto request = rig.capture->requests.front();
  EXPECT_EQ(request.Width, 1600);
  EXPECT_EQ(request.Height, 900);
  EXPECT_EQ(request.Quality, 70);
  EXPECT_EQ(request.FPS, 30);
}

// Packets of each frame ID, in the order sent.
std::map<std::uint32_t, std::size_t> packetsPerFrame(const std::vector<std::vector<std::uint8_t>>& sent) {
  std::map<std::uint32_t, std::size_t> counts;
  for (const auto& packet : sent) ++counts[frameID(packet)];
  return counts;
}

TEST(MediaPump, AFrameLargerThanTheChannelMayHoldGoesOutWholeAsItDrains) {
  pumpRig rig;
  // Forty packets per frame over a link of 8 Mbit/s; every packet waits on the channel
  // until the link has carried it.
  rig.capture->frameSizes = {640000};
  rig.frames->growPerSend = 16020;
  rig.frames->drainOn(*rig.clock, 1e6);
  std::atomic<std::uint64_t> mostBuffered = 0;
  rig.frames->onSend = [&](const std::vector<std::uint8_t>&) {
    mostBuffered = std::max<std::uint64_t>(mostBuffered, rig.frames->buffered);
  };
  rig.start();
  EXPECT_TRUE(rig.waitUntil([&] { return packetsPerFrame(rig.frames->sentBinaries())[1] == 40; }, 3s));
  EXPECT_EQ(rig.pump->flow()->level(), 0u) << "a frame that went out whole keeps the viewer's settings";
  rig.stop();
  EXPECT_LE(mostBuffered.load(), frameBufferLimit) << "never more than the limit waits on the channel";
}

// A frame that cannot go out whole (the link stands still, or the JPEG is over the 2 MiB a
// frame may have) makes the next one a step smaller, before the viewer ever acknowledged.
TEST(MediaPump, AFrameThatCouldNotGoOutWholeMakesTheNextSmaller) {
  struct row {
    const char* name;
    std::size_t firstBytes;
    bool stalled;
  };
  const row rows[] = {
      {"a channel that does not drain", 640000, true},
      {"a picture over 2 MiB", 2097153, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pumpRig rig;
    rig.capture->frameSizes = {r.firstBytes, 1000};
    rig.frames->growPerSend = 16020;
    rig.frames->drainOn(*rig.clock, r.stalled ? 0 : 1e6);
    rig.start();
    if (r.stalled) {
      // 32 packets fill the channel up to the limit; the frame waits for it, and then
      // gives up once the bound has passed.
      EXPECT_TRUE(rig.waitUntil([&] { return rig.frames->binaryCount() == 32; }, 1s));
      rig.pass(std::chrono::duration_cast<std::chrono::milliseconds>(frameSendLimit) - 100ms);
      EXPECT_EQ(rig.pump->flow()->level(), 0u) << "still within the bound";
      rig.pass(200ms);
      EXPECT_EQ(rig.frames->binaryCount(), 32u);
      // The link comes back and carries the partial frame away.
      rig.frames->buffered = 0;
    }
    EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->frameCount() >= 2; }, 3s));
    EXPECT_FALSE(rig.pump->flow()->acknowledging());
    rig.stop();
    std::lock_guard lock(rig.capture->mu);
    EXPECT_EQ(rig.capture->requests[0].Quality, 70);
    EXPECT_EQ(rig.capture->requests[1].Quality, 60);
    EXPECT_EQ(rig.capture->requests[1].Width, 1600);
  }
}

TEST(MediaPump, TheContextEndsAFrameWaitingForTheChannel) {
  pumpRig rig;
  rig.capture->frameSizes = {640000};
  rig.frames->growPerSend = 16020;
  rig.frames->drainOn(*rig.clock, 0);
  rig.start();
  EXPECT_TRUE(rig.waitUntil([&] { return rig.frames->binaryCount() == 32; }, 1s));
  ASSERT_TRUE(rig.clock->settle());
  // No time passes: only the context can end the wait.
  rig.peerCtx->cancel();
  EXPECT_TRUE(rig.pump->stop(5s));
  EXPECT_EQ(rig.frames->binaryCount(), 32u);
  EXPECT_EQ(rig.pump->flow()->level(), 0u) << "a frame ended by the context says nothing about the link";
  rig.pump.reset();
}

TEST(MediaPump, FailedSendAbandonsTheFrame) {
  pumpRig rig;
  rig.capture->frameSizes = {50000};
  rig.frames->failSends = true;
  rig.start();
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->frameCount() >= 2; }));
  rig.stop();
  EXPECT_EQ(rig.frames->binaryCount(), 0u);
}

TEST(MediaPump, FrameIDsStartAtOneAndOversizedFramesUseTheirID) {
  pumpRig rig({}, [] {
    streamSettings s;
    s.FPS = 30;
    return s;
  }());
  rig.capture->frameSizes = {100, 2097153, 2097152, 500};
  rig.start();
  // Until the fourth frame is sent, not merely captured: stopping between the two would
  // lose it on a busy machine.
  EXPECT_TRUE(rig.waitUntil([&] {
    auto sent = rig.frames->sentBinaries();
    return std::any_of(sent.begin(), sent.end(), [](auto& p) { return frameID(p) == 4; });
  }));
  rig.stop();
  std::vector<std::uint32_t> ids;
  for (const auto& packet : rig.frames->sentBinaries())
    if (ids.empty() || ids.back() != frameID(packet)) ids.push_back(frameID(packet));
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 3u);  // 2 was the 2 MiB + 1 frame: counted, not sent
  EXPECT_EQ(ids[2], 4u);
  auto sent = rig.frames->sentBinaries();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](auto& p) { return frameID(p) == 3; }), 132);

  // A new pump starts counting again.
  pumpRig second;
  second.start();
  EXPECT_TRUE(second.waitUntil([&] { return second.frames->binaryCount() > 0; }));
  second.stop();
  EXPECT_EQ(frameID(second.frames->sentBinaries().front()), 1u);
}

TEST(MediaPump, SlowCaptureAtThirtyFpsStartsTheNextAfterOneMillisecond) {
  pumpRig rig({}, [] {
    streamSettings s;
    s.FPS = 30;
    s.Audio = false;
    return s;
  }());
  rig.capture->captureTime = 50ms;
  rig.start();
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->frameCount() >= 4; }));
  rig.stop();
  std::lock_guard lock(rig.capture->mu);
  for (std::size_t i = 1; i < rig.capture->starts.size(); ++i) {
    auto gap = rig.capture->starts[i] - rig.capture->ends[i - 1];
    EXPECT_GE(gap, 1ms);
    // The floor, plus sending and scheduling slack on a busy machine; far below a 33 ms period.
    EXPECT_LT(gap, 25ms);
  }
}

TEST(MediaPump, CaptureFailureReportsOnControl) {
  pumpRig rig;
  rig.capture->frameFailure = true;
  rig.start();
  EXPECT_TRUE(rig.waitUntil(
      [&] { return rig.control->hasText(R"({"type":"capture-error","message":"Layar Windows tidak dapat ditangkap"})"); }));
}

TEST(MediaPump, AsksForAcknowledgementsAndHoldsFramesTheViewerHasNotAnswered) {
  pumpRig rig({}, [] {
    streamSettings s;
    s.FPS = 30;
    s.Audio = false;
    return s;
  }());
  rig.start();
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->frameCount() >= 1; }));
  ASSERT_FALSE(rig.control->sentTexts().empty());
  EXPECT_EQ(rig.control->sentTexts().front(), R"({"type":"frame-acks"})");
  // Until the viewer answers, frames flow as they always did.
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->frameCount() >= 4; }));

  const auto acked = static_cast<std::uint32_t>(rig.capture->frameCount());
  rig.pump->flow()->acked(acked, rig.clock->now());
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->frameCount() >= acked + 2; }));
  rig.pass(300ms);
  EXPECT_EQ(rig.capture->frameCount(), acked + 2) << "two frames await the viewer: no third is captured";
  rig.pump->flow()->acked(acked + 2, rig.clock->now());
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->frameCount() >= acked + 4; }));
}

TEST(MediaPump, AStillScreenGoesOutOncePerSecondAndAChangeAtOnce) {
  pumpRig rig({}, [] {
    streamSettings s;
    s.FPS = 15;
    s.Audio = false;
    return s;
  }());
  rig.capture->still = true;
  rig.start();
  EXPECT_TRUE(rig.waitUntil([&] { return rig.frames->binaryCount() == 1; }));
  rig.pass(2500ms);
  // The first picture, then the same picture again a second after each went out, to heal
  // a lost packet on a viewer that does not acknowledge.
  EXPECT_EQ(rig.frames->binaryCount(), 3u);
  {
    std::lock_guard lock(rig.capture->mu);
    EXPECT_GT(rig.capture->changedAsks, 30u);
    rig.capture->still = false;
  }
  rig.pass(100ms);
  EXPECT_GE(rig.frames->binaryCount(), 4u);
}

// A viewer that acknowledges has said which still picture it shows: that one is not sent
// again, however long it took to arrive. One whose picture went unanswered gets it again
// once it counts as lost; an older viewer gets it again a second after it went out.
TEST(MediaPump, AStillPictureTheViewerAcknowledgedIsNotSentAgain) {
  struct row {
    const char* name;
    // Says at once that it acknowledges (frame-ack 0).
    bool announces;
    // Answers each frame this long after it went out; none: never.
    std::optional<std::chrono::milliseconds> answersAfter;
    std::size_t fewest, most;
  };
  const row rows[] = {
      {"a viewer that acknowledges every picture", true, 100ms, 1, 1},
      {"a viewer whose picture takes long to arrive", true, 2500ms, 1, 1},
      {"a viewer whose picture went unanswered", true, std::nullopt, 2, 3},
      {"an older viewer that never acknowledges", false, std::nullopt, 5, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pumpRig rig({}, [] {
      streamSettings s;
      s.FPS = 15;
      s.Audio = false;
      return s;
    }());
    rig.capture->still = true;
    mutex mu;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint32_t>> due;
    rig.frames->onSend = [&](const std::vector<std::uint8_t>& packet) {
      if (!r.answersAfter) return;
      mutexLock lock(mu);
      due.emplace_back(rig.clock->now() + *r.answersAfter, frameID(packet));
    };
    rig.start();
    if (r.announces) rig.pump->flow()->acked(0, rig.clock->now());
    for (int tick = 0; tick < 60; ++tick) {
      rig.pass(100ms);
      mutexLock lock(mu);
      while (!due.empty() && due.front().first <= rig.clock->now()) {
        rig.pump->flow()->acked(due.front().second, due.front().first);
        due.erase(due.begin());
      }
    }
    rig.stop();
    const auto sent = rig.frames->binaryCount();
    EXPECT_GE(sent, r.fewest);
    EXPECT_LE(sent, r.most);
  }
}

TEST(MediaPump, AudioSwitchingPacketsAndIssues) {
  pumpRig rig;
  rig.capture->audio.bytes.assign(13, 1);
  rig.capture->audio.issue = "device gone";
  rig.start();
  EXPECT_TRUE(rig.waitUntil([&] { return rig.audio->binaryCount() >= 5; }));
  // Same issue on every tick: one message.
  auto changed = [&] {
    int count = 0;
    for (const auto& text : rig.control->sentTexts())
      count += text.find("Perangkat audio berubah; matikan dan nyalakan suara HP.") != std::string::npos;
    return count;
  };
  EXPECT_EQ(changed(), 1);

  // Header-only and oversized packets are never sent; nor while audio is congested.
  {
    std::lock_guard lock(rig.capture->mu);
    rig.capture->audio.bytes.assign(12, 1);
  }
  rig.pass(100ms);
  auto before = rig.audio->binaryCount();
  rig.pass(150ms);
  EXPECT_EQ(rig.audio->binaryCount(), before);
  {
    std::lock_guard lock(rig.capture->mu);
    rig.capture->audio.bytes.assign(65535, 1);
  }
  rig.audio->buffered = audioBufferLimit;
  rig.pass(150ms);
  EXPECT_EQ(rig.audio->binaryCount(), before);
  rig.audio->buffered = 0;
  EXPECT_TRUE(rig.waitUntil([&] { return rig.audio->binaryCount() > before; }));

  // Sound off: "desktop" once and no more packets; on again: "mobile" once.
  auto settingsText = [](bool audio) {
    return std::string(R"({"action":"settings","settings":{"width":1600,"height":900,"fps":15,"quality":70,"audio":)") +
           (audio ? "true" : "false") + R"(,"audioProfile":"light"}})";
  };
  rig.session->handleControl(true, settingsText(false), rig.control);
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->audioModes().size() == 2; }));
  rig.pass(100ms);
  before = rig.audio->binaryCount();
  rig.pass(150ms);
  EXPECT_EQ(rig.audio->binaryCount(), before);
  rig.session->handleControl(true, settingsText(true), rig.control);
  EXPECT_TRUE(rig.waitUntil([&] { return rig.audio->binaryCount() > before; }));
  rig.stop();
  EXPECT_EQ(rig.capture->audioModes(), (std::vector<std::string>{"mobile", "desktop", "mobile", "desktop"}));
  EXPECT_EQ(changed(), 1);
}

TEST(MediaPump, FailedAudioSwitchIsReportedOnceAndNotRetried) {
  pumpRig rig;
  rig.capture->audioFailure = "no playback device";
  rig.start();
  EXPECT_TRUE(
      rig.waitUntil([&] { return rig.control->hasText("Audio Windows belum tersedia. Periksa perangkat playback."); }));
  rig.pass(200ms);
  rig.stop();
  int reports = 0;
  for (const auto& text : rig.control->sentTexts()) reports += text.find("audio-error") != std::string::npos;
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(rig.capture->audioModes(), (std::vector<std::string>{"mobile", "desktop"}));
}

TEST(MediaPump, FocusAndRouteReportsAboutEveryReportInterval) {
  sessionTimers timers;
  timers.reportEvery = 100ms;
  pumpRig rig(timers);
  rig.peer->pair = candidatePair{"host", "relay"};
  rig.start();
  EXPECT_TRUE(rig.waitUntil([&] { return rig.control->hasText(R"({"type":"focus","editable":true,"password":false})"); }, 1s));
  EXPECT_TRUE(rig.waitUntil([&] { return rig.control->hasText(R"({"type":"route","route":"cloudflare-relay"})"); }, 1s));
  EXPECT_EQ(rig.host.text("route"), "cloudflare-relay");
  rig.pass(520ms);
  rig.stop();
  int routes = 0;
  for (const auto& text : rig.control->sentTexts()) routes += text.find(R"("type":"route")") != std::string::npos;
  // The first tick reports at once, then one report per interval passed.
  EXPECT_GE(routes, 2);
  EXPECT_LE(routes, 8);

  // Reports are dropped, not delayed, while control is congested.
  pumpRig congested(timers);
  congested.control->buffered = controlBufferLimit + 1;
  congested.start();
  congested.pass(300ms);
  congested.stop();
  EXPECT_TRUE(congested.control->sentTexts().empty());
  EXPECT_EQ(congested.host.text("route"), "negotiating");
}

TEST(MediaPump, HeldButtonIsReleasedAfterQuietPeriod) {
  sessionTimers timers;
  timers.heldRelease = 300ms;
  pumpRig rig(timers);
  rig.start();
  rig.session->handleControl(true, R"({"action":"down","x":0.5,"y":0.5})", rig.control);
  rig.pass(150ms);
  EXPECT_EQ(rig.capture->inputList().size(), 1u);
  EXPECT_TRUE(rig.waitUntil([&] { return rig.capture->inputList().size() == 2; }, 2s));
  EXPECT_EQ(rig.capture->inputList().back().Action, "release");
  rig.pass(400ms);
  // Released once: held is cleared.
  EXPECT_EQ(rig.capture->inputList().size(), 2u);
}

// Blocks in its first audio switch until released.
struct stuckAudio final : captureProvider {
  signal entered;
  signal release;
  std::atomic<int> switches = 0;
  status AudioMode(const std::string&) override {
    if (switches++ == 0) {
      entered.raise();
      release.wait();
    }
    return {};
  }
  audioPacket AudioPacket(const std::string&) override { return {}; }
  focusState Focus() override { return {}; }
  result<std::vector<std::uint8_t>> Frame(const displayOptions&) override { return std::vector<std::uint8_t>(100, 1); }
  status Input(const command&) override { return {}; }
};

TEST(MediaPump, StopGivesUpOnAStuckCallAndTheSessionMayGoFirst) {
  pumpRig rig;
  auto stuck = std::make_shared<stuckAudio>();
  rig.session->capture = stuck;
  rig.start();
  // The first tick switches to phone audio, and the switch does not return.
  ASSERT_TRUE(rig.clock->settle());
  rig.clock->jump(25ms);
  ASSERT_TRUE(stuck->entered.waitFor(10s));
  rig.peerCtx->cancel();
  EXPECT_FALSE(rig.pump->stop(50ms));
  rig.pump.reset();
  rig.session.reset();
  stuck->release.raise();
  // The tick ends once the switch returns, and its thread is joined; it reports nothing
  // to the session that has gone.
  bool joined = false;
  for (int i = 0; i < 500 && !(joined = tasksAwaitingJoin() == 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(joined);
  EXPECT_EQ(rig.host.text("route"), "");
  EXPECT_EQ(stuck->switches, 2);
}

}  // namespace
}  // namespace oxae
