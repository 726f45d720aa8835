// The peer and its control channel against a fake peer: channel rules, the media-start
// check with the peer epoch, connection states, settings and input commands, teardown.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "session/sharing_session.h"
#include "tests/unit/session/fakes.h"

namespace oxae {

// Sets what the signaling loop learns from the relay before an offer comes.
struct sharingSessionProbe {
  // Sets approved directly, so the tests need no relay to grant approval before answer is called.
  static void approve(sharingSession& session) { session.approved = true; }
  // The ICE servers and phase set here become the next peer's configuration: phase "relay" gives
  // policy "relay", and phase "direct" gives "all", as ConfigurationFollowsTheLastReady checks.
  static void ready(sharingSession& session, std::vector<iceServer> ice, std::string phase) {
    session.ice = std::move(ice);
    session.phase = std::move(phase);
  }
  static void phase(sharingSession& session, std::string phase) { session.phase = std::move(phase); }
};

namespace {

using namespace std::chrono_literals;
using testing::fakeChannel;
using testing::fakeHost;
using testing::fakePeer;
using testing::peerRecorder;
using testing::scriptedCapture;

// One session wired to a fake host, a scripted capture and a peerRecorder whose factory builds
// fakePeer objects, so each offer() returns the peer the session itself created.
struct peerRig {
  fakeHost host;
  std::shared_ptr<scriptedCapture> capture = std::make_shared<scriptedCapture>();
  std::shared_ptr<sharingSession> session;
  peerRecorder peers;

  peerRig() {
    sessionSeams seams;
    seams.peerFactory = peers.factory();
    session = std::make_shared<sharingSession>(std::move(seams));
    session->bridge = &host;
    session->ctx = context::withCancel(context::background());
    session->done = std::make_shared<signal>();
    session->capture = capture;
    sharingSessionProbe::approve(*session);
  }
  // closePeer here stops any pump before the rig's members are destroyed; even with no peer, it
  // records a "release" input and a "desktop" audio mode.
  ~peerRig() { session->closePeer(); }

  // answer as the loop calls it; with no signaling socket the answer cannot go out,
  // but the new peer stays installed, as it does when sending fails.
  std::shared_ptr<fakePeer> offer() {
    auto answered = session->answer("v=0 offer");
    EXPECT_FALSE(answered);
    if (!answered) {
      EXPECT_EQ(answered.error().text, "signaling disconnected");
    }
    // The peer the factory made for this answer; on a later offer the session closes it first.
    return peers.last();
  }

  struct channels {
    std::shared_ptr<fakeChannel> control, frames, audio;
  };
  // Only audio gets an explicit open(); control and frames keep the state fakeChannel gives them
  // by default, and the tests below expect the pump to start after this call.
  channels openAll(fakePeer& peer) {
    channels made{std::make_shared<fakeChannel>("control"), std::make_shared<fakeChannel>("frames"),
                  std::make_shared<fakeChannel>("audio")};
    peer.addChannel(made.control);
    peer.addChannel(made.frames);
    peer.addChannel(made.audio);
    made.audio->open();
    return made;
  }
  // Counts "mobile" entries in the capture's audio-mode history; the tests read one switch as one
  // pump start.
  int mobileSwitches() {
    auto modes = capture->audioModes();
    return static_cast<int>(std::count(modes.begin(), modes.end(), "mobile"));
  }
  // Polls every 5 ms and checks once more after the deadline, so a condition that turns true right
  // at the limit still passes.
  bool waitUntil(const std::function<bool()>& test, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (test()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return test();
  }
};

// Wraps raw JSON members in a settings action, e.g. settingsMessage("\"fps\":10") gives
// {"action":"settings","settings":{"fps":10}}.
std::string settingsMessage(const std::string& members) {
  return R"({"action":"settings","settings":{)" + members + "}}";
}

// Fills all six fields with audio on, e.g. (640,360,10,50,"full") gives width 640, height 360, fps
// 10, quality 50, audio true, profile "full".
std::string fullSettings(int width, int height, int fps, int quality, const std::string& profile) {
  return settingsMessage("\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                         ",\"fps\":" + std::to_string(fps) + ",\"quality\":" + std::to_string(quality) +
                         R"(,"audio":true,"audioProfile":")" + profile + "\"");
}

TEST(PeerChannels, ConfigurationFollowsTheLastReady) {
  peerRig rig;
  sharingSessionProbe::ready(*rig.session,
                             {{{"stun:stun.example:3478"}, "", ""}, {{"turn:turn.example:3478"}, "user", "secret"}},
                             "relay");
  auto relayPeer = rig.offer();
  EXPECT_EQ(relayPeer->configuration.iceTransportPolicy, "relay");
  ASSERT_EQ(relayPeer->configuration.iceServers.size(), 2u);
  EXPECT_EQ(relayPeer->configuration.iceServers[1].credential, "secret");
  EXPECT_EQ(relayPeer->offer, "v=0 offer");
  sharingSessionProbe::phase(*rig.session, "direct");
  // The phase is read again on each offer, so only changing the phase turns the next peer's policy
  // from "relay" to "all".
  EXPECT_EQ(rig.offer()->configuration.iceTransportPolicy, "all");
}

// Labels other than the three expected ones, and a second "frames", are closed as soon as they are
// added, while the first "frames" stays open.
TEST(PeerChannels, ExtraAndRepeatedChannelsAreClosedAndThePumpStartsOnce) {
  peerRig rig;
  auto peer = rig.offer();
  auto extra = std::make_shared<fakeChannel>("chat");
  auto secondFrames = std::make_shared<fakeChannel>("frames");
  auto made = rig.openAll(*peer);
  peer->addChannel(extra);
  peer->addChannel(secondFrames);
  EXPECT_TRUE(extra->closed);
  EXPECT_TRUE(secondFrames->closed);
  EXPECT_FALSE(made.frames->closed);

  EXPECT_TRUE(rig.waitUntil([&] { return made.frames->binaryCount() > 0; }));
  // Further opens race the first one; the pump still runs once.
  made.control->open();
  made.frames->open();
  std::this_thread::sleep_for(200ms);
  // One "mobile" switch after the repeated opens shows the pump did not start a second time.
  EXPECT_EQ(rig.mobileSwitches(), 1);
}

// frames starts connecting, so with only control and audio open the capture is never asked for a
// frame during the 150 ms.
TEST(PeerChannels, PumpWaitsForAllThreeOpen) {
  peerRig rig;
  auto peer = rig.offer();
  auto control = std::make_shared<fakeChannel>("control");
  auto frames = std::make_shared<fakeChannel>("frames", channelState::connecting);
  auto audio = std::make_shared<fakeChannel>("audio");
  peer->addChannel(control);
  peer->addChannel(frames);
  peer->addChannel(audio);
  control->open();
  audio->open();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(rig.capture->frameCount(), 0u);
  frames->open();
  EXPECT_TRUE(rig.waitUntil([&] { return frames->binaryCount() > 0; }));
}

TEST(PeerChannels, ConnectionStatesAndControlBeforeConnected) {
  peerRig rig;
  auto peer = rig.offer();
  auto made = rig.openAll(*peer);
  made.control->deliver(fullSettings(640, 360, 10, 50, "full"));
  // 1600 is the width before any settings are accepted; settings are ignored until the peer
  // reports connected, and no settings reply is sent.
  EXPECT_EQ(rig.session->getSettings().Width, 1600);
  std::this_thread::sleep_for(50ms);
  for (const auto& text : made.control->sentTexts()) EXPECT_EQ(text.find("\"settings\""), std::string::npos) << text;

  // Seeds an old error so the test can see that reaching connected clears it.
  rig.host.update(nullptr, {{"error", std::string("old notice")}});
  peer->setState(connectionState::connected);
  EXPECT_TRUE(rig.host.waitFor("state", "connected"));
  EXPECT_EQ(rig.host.text("error"), "");
  made.control->deliver(fullSettings(640, 360, 10, 50, "full"));
  EXPECT_EQ(rig.session->getSettings().Width, 640);
  EXPECT_TRUE(made.control->waitForText(
      R"({"type":"settings","settings":{"width":640,"height":360,"fps":10,"quality":50,"audio":true,"audioProfile":"full"}})"));

  // Each of disconnected and failed must show "reconnecting" and put route back to "negotiating";
  // the host values are reset first so each change can be observed.
  for (auto state : {connectionState::disconnected, connectionState::failed}) {
    rig.host.update(nullptr, {{"state", std::string("connected")}, {"route", std::string("internet-direct")}});
    peer->setState(state);
    EXPECT_TRUE(rig.host.waitFor("state", "reconnecting"));
    EXPECT_EQ(rig.host.text("route"), "negotiating");
  }
  // A closed peer's late events change nothing.
  rig.session->closePeer();
  rig.host.update(nullptr, {{"state", std::string("negotiating")}});
  peer->setState(connectionState::connected);
  // The host keeps "negotiating" because the state change came from a peer that was already
  // closed.
  EXPECT_EQ(rig.host.text("state"), "negotiating");
}

TEST(ControlChannel, SettingsBounds) {
  peerRig rig;
  auto peer = rig.offer();
  auto made = rig.openAll(*peer);
  peer->setState(connectionState::connected);
  struct row {
    std::string message;
    bool accepted;
  };
  // The rows show the accepted ranges: width 320 to 1920, height 180 to 1080, fps 5 to 30, quality
  // 40 to 90, and profile light, balanced or full; one step past any bound is refused.
  const row rows[] = {
      {fullSettings(320, 180, 5, 40, "light"), true},
      {fullSettings(1920, 1080, 30, 90, "balanced"), true},
      {fullSettings(1921, 1080, 30, 90, "full"), false},
      {fullSettings(319, 180, 5, 40, "full"), false},
      {fullSettings(1920, 179, 5, 40, "full"), false},
      {fullSettings(1920, 1081, 5, 40, "full"), false},
      {fullSettings(1920, 1080, 4, 40, "full"), false},
      {fullSettings(1920, 1080, 31, 40, "full"), false},
      {fullSettings(1920, 1080, 30, 39, "full"), false},
      {fullSettings(1920, 1080, 30, 91, "full"), false},
      {fullSettings(1920, 1080, 30, 90, "loud"), false},
      // A missing rate counts as zero; a wrong type does not decode.
      {settingsMessage(R"("width":800,"height":600,"quality":60,"audio":true,"audioProfile":"full")"), false},
      {settingsMessage(R"("width":"800","height":600,"fps":10,"quality":60,"audio":true,"audioProfile":"full")"), false},
      {R"({"action":"settings"})", false},
      // A missing audio means sound off.
      {settingsMessage(R"("width":800,"height":600,"fps":12,"quality":60,"audioProfile":"full")"), true},
  };
  // Holds the last accepted settings; a refused row must leave the session exactly as it was.
  streamSettings expected = rig.session->getSettings();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    auto before = made.control->sentTexts().size();
    made.control->deliver(r.message);
    auto texts = made.control->sentTexts();
    std::vector<std::string> replies;
    for (std::size_t i = before; i < texts.size(); ++i)
      // The pump's own messages are not replies.
      if (texts[i].find("\"focus\"") == std::string::npos && texts[i].find("\"route\"") == std::string::npos &&
          texts[i].find("\"frame-acks\"") == std::string::npos)
        replies.push_back(texts[i]);
    // Every settings message, accepted or not, must get exactly one reply.
    ASSERT_EQ(replies.size(), 1u);
    if (r.accepted) {
      EXPECT_EQ(replies[0].rfind(R"({"type":"settings","settings":{)", 0), 0u) << replies[0];
      // Decodes the echoed settings so that expected follows what the session reports back,
      // including audio false for the last row.
      expected = *decodeJSON<streamSettings>(parseJSON(replies[0])->at("settings").dump(), 0, jsonMode::strict);
    } else {
      // The refusal text is compared in full, so any change to its wording breaks this test.
      EXPECT_EQ(replies[0], R"({"type":"error","message":"Pengaturan tidak valid"})");
    }
    auto now = rig.session->getSettings();
    EXPECT_EQ(now.Width, expected.Width);
    EXPECT_EQ(now.FPS, expected.FPS);
    EXPECT_EQ(now.Audio, expected.Audio);
    EXPECT_EQ(now.AudioProfile, expected.AudioProfile);
  }
  // The last accepted row left audio out, which turns sound off.
  EXPECT_FALSE(rig.session->getSettings().Audio);
}

// Only the first move reaches the capture. The second is refused because x 1.5 falls outside the
// frame, then an unknown action, a string coordinate, non-JSON text and a message over 16400
// characters long. None of them adds an input or an input-error reply.
TEST(ControlChannel, InputCommands) {
  peerRig rig;
  auto peer = rig.offer();
  auto made = rig.openAll(*peer);
  peer->setState(connectionState::connected);
  auto before = rig.capture->inputList().size();  // the teardown's release
  made.control->deliver(R"({"action":"move","x":0.25,"y":0.75})");
  made.control->deliver(R"({"action":"move","x":1.5,"y":0.75})");  // outside the frame
  made.control->deliver(R"({"action":"fly","x":0.5,"y":0.5})");    // not an action
  made.control->deliver(R"({"action":"move","x":"0.5","y":0.5})");  // wrong type
  made.control->deliver("not json");
  made.control->deliver(R"({"action":"move","x":0.5,"y":0.5,"text":")" + std::string(16400, 'a') + "\"}");
  auto inputs = rig.capture->inputList();
  ASSERT_EQ(inputs.size(), before + 1);
  EXPECT_EQ(inputs.back().Action, "move");
  EXPECT_DOUBLE_EQ(inputs.back().X, 0.25);
  EXPECT_DOUBLE_EQ(inputs.back().Y, 0.75);
  for (const auto& text : made.control->sentTexts()) EXPECT_EQ(text.find("input-error"), std::string::npos);
}

// A capture that fails every Frame and Input call; a click that cannot be injected must be
// answered with {"type":"input-error"}.
TEST(ControlChannel, RefusedInjectionAnswersInputError) {
  struct refusing final : captureProvider {
    status AudioMode(const std::string&) override { return {}; }
    audioPacket AudioPacket(const std::string&) override { return {}; }
    focusState Focus() override { return {}; }
    result<std::vector<std::uint8_t>> Frame(const displayOptions&) override { return fail("no screen"); }
    status Input(const command&) override { return fail("blocked"); }
  };
  peerRig rig;
  // Replaced before offer() so the peer created next uses the refusing capture.
  rig.session->capture = std::make_shared<refusing>();
  auto peer = rig.offer();
  auto made = rig.openAll(*peer);
  peer->setState(connectionState::connected);
  made.control->deliver(R"({"action":"click","x":0.5,"y":0.5})");
  EXPECT_TRUE(made.control->waitForText(R"({"type":"input-error"})"));
}

TEST(PeerLifecycle, NewOfferStopsTheOldPumpFirst) {
  peerRig rig;
  auto first = rig.offer();
  auto firstChannels = rig.openAll(*first);
  EXPECT_TRUE(rig.waitUntil([&] { return firstChannels.frames->binaryCount() > 0; }));
  // A button held at the end must be released by the teardown.
  first->setState(connectionState::connected);
  firstChannels.control->deliver(R"({"action":"down","x":0.1,"y":0.1})");

  // The second offer closes the first peer. Before answer returns, the old pump must have stopped:
  // audio mode is back to "desktop", and the held button has a "release".
  auto second = rig.offer();
  EXPECT_TRUE(first->closed);
  // The old pump has fully stopped by the time the new peer exists.
  auto sentByOld = firstChannels.frames->binaryCount();
  auto modes = rig.capture->audioModes();
  EXPECT_EQ(modes.back(), "desktop");
  auto inputs = rig.capture->inputList();
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.back().Action, "release");
  std::this_thread::sleep_for(150ms);
  // No new frames after 150 ms confirms the old pump is gone, not just paused.
  EXPECT_EQ(firstChannels.frames->binaryCount(), sentByOld);

  // Late opens on the old peer cannot start media for it.
  firstChannels.control->open();
  std::this_thread::sleep_for(100ms);
  // A late open event on the old peer must not start a pump for it.
  EXPECT_EQ(firstChannels.frames->binaryCount(), sentByOld);

  auto secondChannels = rig.openAll(*second);
  EXPECT_TRUE(rig.waitUntil([&] { return secondChannels.frames->binaryCount() > 0; }));
  // Byte 4 of the new peer's first frame is 1, showing frame IDs count from the start again for
  // each peer.
  EXPECT_EQ(secondChannels.frames->sentBinaries().front()[4], 1);  // frame IDs restart
}

// Threads of this process whose name starts with prefix. Counted by name: other
// process-wide threads (the network pool, the deadline timer) start on first use.
std::size_t threadCount(const std::string& prefix = "media-") {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // Threads are matched by the name in /proc/self/task/<id>/comm; a thread whose comm cannot be
    // read is not counted.
    if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
  }
  return count;
}

TEST(PeerLifecycle, ClosingThePeerJoinsItsPumpThreads) {
  peerRig rig;
  const auto before = threadCount();
  auto peer = rig.offer();
  auto made = rig.openAll(*peer);
  EXPECT_TRUE(rig.waitUntil([&] { return made.frames->binaryCount() > 0; }));
  EXPECT_GT(threadCount(), before);
  rig.session->closePeer();
  // closePeer joins the pump threads before it returns, so the count drops at once with no
  // polling.
  EXPECT_EQ(threadCount(), before);
  // A zero baseline shows no earlier test left a media thread running.
  EXPECT_EQ(before, 0u);
}

TEST(PeerLifecycle, ClosePeerWithoutPeerReleasesInputAndRestoresAudio) {
  peerRig rig;
  rig.session->closePeer();
  // closePeer with no peer still releases any held input once and restores desktop audio.
  ASSERT_EQ(rig.capture->inputList().size(), 1u);
  EXPECT_EQ(rig.capture->inputList()[0].Action, "release");
  EXPECT_EQ(rig.capture->audioModes(), std::vector<std::string>{"desktop"});
}

}  // namespace
}  // namespace oxae
