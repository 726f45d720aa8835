// Edges of the sharing session: an offer the peer cannot answer, the relay's
// relay-unavailable, host-resumed while the viewer is away, messages only an approved
// session may act on, and an approval prompt that outlasts the read deadline. Most run
// against a scripted relay that can send what the real one never would; the cases the
// real relay produces itself also run against it.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <regex>
#include <thread>

#include "session/sharing_session.h"
#include "session/signaling_client.h"
#include "tests/unit/session/fakes.h"
#include "tests/unit/session/relay_fixture.h"
#include "tests/unit/session/scripted_relay.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;
using testing::fakeChannel;
using testing::fakePeer;
using testing::localRelay;
using testing::peerRecorder;
using testing::recordingHost;
using testing::scriptedCapture;
using testing::scriptedRelay;
using testing::scriptedSocket;
using clock = std::chrono::steady_clock;

const std::string serverKey(64, 'k');
constexpr const char* negotiationFailed = "Negosiasi koneksi gagal. Coba mulai ulang sesi.";
constexpr const char* relayUnavailable = "Relay Cloudflare belum tersedia. Periksa konfigurasi TURN.";
constexpr const char* resuming = "Signaling terputus. Mencoba menyambung kembali… ";

// An ICE server list of one entry, as ready carries it.
orderedJson iceList(const std::string& url, const std::string& username = "", const std::string& credential = "") {
  orderedJson entry = {{"urls", orderedJson::array({url})}};
  if (!username.empty()) {
    entry["username"] = username;
    entry["credential"] = credential;
  }
  return orderedJson::array({entry});
}

bool waitUntil(const std::function<bool()>& test, std::chrono::milliseconds limit = 10s) {
  auto deadline = clock::now() + limit;
  while (clock::now() < deadline) {
    if (test()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return test();
}

// Where answering an offer goes wrong.
enum class failAt { factory, remoteOffer, createAnswer, sending };

// A peer that fails at its planned step, or whose answer outlives the signaling socket.
class refusingPeer final : public peerConnection {
 public:
  refusingPeer(failAt step, std::function<void()> whileGathering)
      : step_(step), whileGathering_(std::move(whileGathering)) {}

  void onDataChannel(std::function<void(dataChannelPtr)>) override {}
  void onStateChange(std::function<void(connectionState)>) override {}
  connectionState state() const override { return connectionState::fresh; }
  status setRemoteOffer(const contextPtr&, const std::string& sdp) override {
    offer = sdp;
    if (step_ == failAt::remoteOffer) return fail("offer refused by the stack");
    return {};
  }
  result<std::string> createAnswer(const contextPtr&, std::chrono::milliseconds) override {
    if (step_ == failAt::createAnswer) return fail("no answer from the stack");
    if (whileGathering_) whileGathering_();
    return "v=0 answer nobody will see";
  }
  status addRemoteCandidate(const iceCandidate&) override { return {}; }
  std::optional<candidatePair> selectedPair() const override { return std::nullopt; }
  void close() override { closed = true; }

  std::string offer;
  std::atomic<bool> closed = false;

 private:
  failAt step_;
  std::function<void()> whileGathering_;
};

// Fake peers for every offer, except the planned failures, which are used up first.
struct plannedPeers {
  peerRecorder working;
  std::mutex mu;
  std::deque<failAt> plan;
  std::vector<std::shared_ptr<refusingPeer>> refused;
  std::function<void()> whileGathering;
  std::atomic<int> made = 0;

  peerFactoryFn factory() {
    return [this, good = working.factory()](const rtcConfiguration& configuration)
               -> result<std::shared_ptr<peerConnection>> {
      ++made;
      std::unique_lock lock(mu);
      if (plan.empty()) {
        lock.unlock();
        return good(configuration);
      }
      failAt step = plan.front();
      plan.pop_front();
      if (step == failAt::factory) return fail("the stack cannot make a peer");
      auto peer = std::make_shared<refusingPeer>(step, whileGathering);
      refused.push_back(peer);
      return peer;
    };
  }
};

sessionTimers scriptedTimers() {
  sessionTimers timers;
  timers.keepAlive = 1h;  // no pings unless a test wants them
  timers.resumeAttempt = 1s;
  timers.resumePause = 50ms;
  return timers;
}

// A session on the scripted relay, stopped the way the bridge stops it.
struct scriptedRig {
  recordingHost host;
  scriptedRelay relay;
  plannedPeers peers;
  std::shared_ptr<scriptedCapture> capture = std::make_shared<scriptedCapture>();
  std::shared_ptr<sharingSession> session;
  std::thread runner;

  explicit scriptedRig(sessionTimers timers = scriptedTimers()) {
    sessionSeams seams;
    seams.timers = timers;
    seams.dialer = relay.dialer();
    seams.peerFactory = peers.factory();
    session = std::make_shared<sharingSession>(std::move(seams));
    session->bridge = &host;
    session->ctx = context::withCancel(context::background());
    session->done = std::make_shared<signal>();
    session->target = "wss://relay.test/ws";
    session->key = serverKey;
    session->allowRelay = true;
    session->capture = capture;
  }
  ~scriptedRig() { stop(); }

  void start() {
    runner = std::thread([this] { session->run(); });
  }
  void stop() {
    if (!runner.joinable()) return;
    (void)session->send(orderedJson{{"type", "stop"}});
    session->cancel();
    session->closeSocket();
    session->done->wait();
    runner.join();
  }
  bool ended(std::chrono::milliseconds limit = 10s) { return session->done->waitFor(limit); }

  std::shared_ptr<scriptedSocket> hostSocket(std::size_t index) {
    EXPECT_TRUE(waitUntil([&] { return relay.socketCount() > index; })) << "no dial " << index;
    return relay.socket(index);
  }
  // Started and registered: the state a viewer's join meets.
  void registerHost() {
    start();
    ASSERT_TRUE(host.waitFor("state", "waiting"));
  }
  // Registered, approved at the PC and given ready: the state a viewer's offer meets.
  void approveViewer() {
    host.approve = [](const contextPtr&) { return true; };
    registerHost();
    auto socket = hostSocket(0);
    socket->push({{"type", "request"}, {"label", "Test phone"}});
    ASSERT_TRUE(relay.waitForType("approve"));
    socket->push({{"type", "ready"},
                  {"phase", "direct"},
                  {"relayAvailable", true},
                  {"provider", "cloudflare"},
                  {"iceServers", iceList("stun:stun.test:3478")}});
    ASSERT_TRUE(host.waitFor("state", "negotiating"));
  }
  // One offer; waits for the answer'th answer the session wrote and returns it.
  orderedJson answered(std::size_t socket, const std::string& sdp, std::size_t answers) {
    relay.socket(socket)->push({{"type", "offer"}, {"sdp", sdp}});
    EXPECT_TRUE(relay.waitForType("answer", answers));
    auto all = relay.ofType("answer");
    if (all.size() < answers) return {};
    EXPECT_EQ(all[answers - 1].socket, socket);
    return all[answers - 1].message;
  }
};

// A failed answer leaves the session running: the user is told, the half-made peer
// is closed, nothing goes to the viewer, and the next offer is answered.
TEST(SessionEdges, FailedAnswerIsShownAndTheNextOfferIsAnswered) {
  struct testCase {
    const char* name;
    failAt step;
    bool peerMade;
  };
  for (auto [name, step, peerMade] : {testCase{"the stack cannot make a peer", failAt::factory, false},
                                      testCase{"the offer is refused", failAt::remoteOffer, true},
                                      testCase{"no answer can be made", failAt::createAnswer, true}}) {
    SCOPED_TRACE(name);
    scriptedRig rig;
    rig.peers.plan = {step};
    ASSERT_NO_FATAL_FAILURE(rig.approveViewer());
    {
      std::lock_guard lock(rig.capture->mu);
      rig.capture->inputs.clear();
    }
    rig.relay.socket(0)->push({{"type", "offer"}, {"sdp", "v=0 broken offer"}});
    ASSERT_TRUE(rig.host.waitFor("error", negotiationFailed));
    EXPECT_TRUE(rig.relay.ofType("answer").empty());
    if (peerMade) {
      ASSERT_EQ(rig.peers.refused.size(), 1u);
      EXPECT_EQ(rig.peers.refused[0]->offer, "v=0 broken offer");
      EXPECT_TRUE(waitUntil([&] { return rig.peers.refused[0]->closed.load(); }));
    }
    // Torn down like any closed peer: input released, the PC's audio given back.
    EXPECT_TRUE(waitUntil([&] { return !rig.capture->inputList().empty(); }));
    EXPECT_EQ(rig.capture->inputList().back().Action, "release");
    EXPECT_EQ(rig.capture->audioModes().back(), "desktop");
    EXPECT_FALSE(rig.session->done->raised());
    EXPECT_EQ(rig.host.text("state"), "negotiating");

    auto answer = rig.answered(0, "v=0 second offer", 1);
    EXPECT_EQ(answer, orderedJson({{"type", "answer"}, {"sdp", "v=0 answer for v=0 second offer"}}));
    ASSERT_EQ(rig.peers.working.count(), 1u);
    // The notice stays until a peer connects.
    EXPECT_EQ(rig.host.text("error"), negotiationFailed);
    rig.peers.working.last()->setState(connectionState::connected);
    EXPECT_TRUE(rig.host.waitFor("state", "connected"));
    EXPECT_EQ(rig.host.text("error"), "");
    EXPECT_EQ(rig.peers.made.load(), 2);
  }
}

// The relay connection gone while the answer was gathering: the answer cannot be
// sent, which is a failed answer too, and the approved session then resumes.
TEST(SessionEdges, AnswerThatCannotBeSentFailsAndTheSessionResumes) {
  scriptedRig rig;
  rig.peers.plan = {failAt::sending};
  rig.peers.whileGathering = [&rig] { rig.session->closeSocket(); };
  ASSERT_NO_FATAL_FAILURE(rig.approveViewer());
  rig.relay.socket(0)->push({{"type", "offer"}, {"sdp", "v=0 offer"}});
  ASSERT_TRUE(rig.relay.waitForType("resume-host"));
  ASSERT_TRUE(waitUntil([&] { return rig.host.textsOf("error").size() >= 3; }));
  auto errors = rig.host.textsOf("error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], negotiationFailed);
  EXPECT_EQ(errors[1], resuming + rig.host.text("diagnostic"));
  EXPECT_EQ(errors[2], "");
  EXPECT_TRUE(rig.host.text("diagnostic").starts_with("Pembacaan WebSocket gagal · ")) << rig.host.text("diagnostic");
  EXPECT_TRUE(rig.host.text("diagnostic").ends_with(" · direct"));
  ASSERT_EQ(rig.peers.refused.size(), 1u);
  EXPECT_TRUE(rig.peers.refused[0]->closed);
  EXPECT_TRUE(rig.relay.ofType("answer").empty());
  EXPECT_FALSE(rig.session->done->raised());

  // The resumed socket carries the next offer and its answer.
  auto answer = rig.answered(1, "v=0 after the drop", 1);
  EXPECT_EQ(answer.value("sdp", ""), "v=0 answer for v=0 after the drop");
}

// relay-unavailable only tells the user: the peer, the state and the session stay, and
// a later ready for the relay phase is still acted on.
TEST(SessionEdges, RelayUnavailableIsShownAndChangesNothingElse) {
  scriptedRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.approveViewer());
  rig.answered(0, "v=0 direct offer", 1);
  auto peer = rig.peers.working.last();
  peer->setState(connectionState::connected);
  ASSERT_TRUE(rig.host.waitFor("state", "connected"));
  const auto written = rig.relay.log().size();

  rig.relay.socket(0)->push({{"type", "relay-unavailable"}});
  ASSERT_TRUE(rig.host.waitFor("error", relayUnavailable));
  EXPECT_EQ(rig.host.text("state"), "connected");
  EXPECT_EQ(rig.host.text("route"), "negotiating");
  EXPECT_FALSE(peer->closed);
  EXPECT_FALSE(rig.session->done->raised());
  EXPECT_EQ(rig.relay.log().size(), written);  // nothing said back to the relay

  // The relay granted TURN after all: new ready, new peer under the relay policy.
  rig.relay.socket(0)->push({{"type", "ready"},
                             {"phase", "relay"},
                             {"iceServers", iceList("turn:turn.test:3478", "u", "c")}});
  ASSERT_TRUE(rig.host.waitFor("state", "negotiating"));
  EXPECT_TRUE(peer->closed);
  rig.answered(0, "v=0 relay offer", 2);
  EXPECT_EQ(rig.peers.working.last()->configuration.iceTransportPolicy, "relay");
  EXPECT_EQ(rig.host.text("error"), relayUnavailable);
}

// After a signaling drop the host resumes; when the relay says the viewer went away
// meanwhile, the peer is closed as for viewer-away, otherwise it is left running.
TEST(SessionEdges, HostResumedWithTheViewerAway) {
  for (bool away : {true, false}) {
    SCOPED_TRACE(away ? "viewer away" : "viewer present");
    scriptedRig rig;
    rig.relay.viewerAway = away;
    ASSERT_NO_FATAL_FAILURE(rig.approveViewer());
    rig.answered(0, "v=0 offer", 1);
    auto peer = rig.peers.working.last();
    auto control = std::make_shared<fakeChannel>("control");
    auto frames = std::make_shared<fakeChannel>("frames");
    auto audio = std::make_shared<fakeChannel>("audio");
    peer->addChannel(control);
    peer->addChannel(frames);
    peer->addChannel(audio);
    audio->open();
    peer->setState(connectionState::connected);
    ASSERT_TRUE(waitUntil([&] { return frames->binaryCount() > 0; }));
    ASSERT_TRUE(rig.host.waitFor("state", "connected"));
    {
      std::lock_guard lock(rig.capture->mu);
      rig.capture->inputs.clear();
    }
    // Connecting emptied the error once already.
    const std::size_t errorsBefore = rig.host.textsOf("error").size();

    auto first = rig.relay.ofType("register");
    ASSERT_EQ(first.size(), 1u);
    const std::string token = first[0].message.value("hostResume", "");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));

    rig.relay.socket(0)->close();  // the signaling connection drops
    ASSERT_TRUE(rig.relay.waitForType("resume-host"));
    auto resume = rig.relay.ofType("resume-host")[0];
    EXPECT_EQ(resume.socket, 1u);
    EXPECT_EQ(resume.message, orderedJson({{"type", "resume-host"}, {"id", rig.relay.id}, {"hostResume", token}}));
    ASSERT_TRUE(waitUntil([&] { return rig.host.textsOf("error").size() >= errorsBefore + 2; }));
    auto errors = rig.host.textsOf("error");
    ASSERT_EQ(errors.size(), errorsBefore + 2);
    EXPECT_EQ(errors[errorsBefore], resuming + rig.host.text("diagnostic"));
    EXPECT_EQ(errors[errorsBefore + 1], "");
    EXPECT_TRUE(rig.host.text("diagnostic").starts_with("Pembacaan WebSocket gagal · "));

    if (away) {
      ASSERT_TRUE(rig.host.waitFor("state", "reconnecting"));
      EXPECT_EQ(rig.host.text("route"), "none");
      EXPECT_TRUE(peer->closed);
      ASSERT_FALSE(rig.capture->inputList().empty());
      EXPECT_EQ(rig.capture->inputList().back().Action, "release");
      EXPECT_EQ(rig.capture->audioModes().back(), "desktop");
      // The media pump has stopped with the peer.
      auto sent = frames->binaryCount();
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(frames->binaryCount(), sent);
    } else {
      // Nothing of the peer is touched: pictures keep flowing.
      auto sent = frames->binaryCount();
      EXPECT_TRUE(waitUntil([&] { return frames->binaryCount() > sent; }));
      EXPECT_FALSE(peer->closed);
      EXPECT_EQ(rig.host.text("state"), "connected");
      EXPECT_TRUE(rig.capture->inputList().empty());
    }
    EXPECT_FALSE(rig.session->done->raised());

    // The viewer comes back (or renegotiates) through the resumed socket.
    rig.relay.socket(1)->push({{"type", "ready"}, {"phase", "direct"}, {"iceServers", orderedJson::array()}});
    ASSERT_TRUE(rig.host.waitFor("state", "negotiating"));
    rig.answered(1, "v=0 after the resume", 2);
    EXPECT_EQ(rig.peers.working.count(), 2u);
  }
}

// Set on the thread that plays the WebRTC library's callback thread.
thread_local bool onPeerThread = false;

// The viewer's stop closes its peer and tells the relay, so the peer's report of the
// loss races the relay's word that the room has ended. However late that report gets
// to the bridge's state (here it is held up until the session's end is published), the
// session ends as stopped, never as reconnecting.
TEST(SessionEdges, APeerReportThatCrossesTheEndDoesNotOutliveIt) {
  struct row {
    const char* ending;
    connectionState report;
  };
  const row rows[] = {
      {"stopped", connectionState::disconnected},
      {"stopped", connectionState::failed},
      {"error", connectionState::disconnected},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.ending) + " with " + stateName(r.report));
    scriptedRig rig;
    std::mutex mu;
    std::condition_variable cv;
    bool heldUp = false, reported = false;
    rig.host.beforeUpdate = [&](const stateMap&) {
      if (!onPeerThread) return;
      {
        std::lock_guard lock(mu);
        heldUp = true;
      }
      cv.notify_all();
      EXPECT_TRUE(rig.host.waitFor("state", "stopped"));
    };
    ASSERT_NO_FATAL_FAILURE(rig.approveViewer());
    rig.answered(0, "v=0 offer", 1);
    auto peer = rig.peers.working.last();
    peer->setState(connectionState::connected);
    ASSERT_TRUE(rig.host.waitFor("state", "connected"));

    std::thread library([&] {
      onPeerThread = true;
      peer->setState(r.report);
      {
        std::lock_guard lock(mu);
        reported = true;
      }
      cv.notify_all();
    });
    {
      // The report is on its way: made and held up, or handed on.
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return heldUp || reported; }));
    }
    rig.relay.socket(0)->push({{"type", r.ending}});
    EXPECT_TRUE(rig.ended());
    library.join();
    EXPECT_EQ(rig.host.text("state"), "stopped");
    EXPECT_EQ(rig.host.text("route"), "none");
    EXPECT_EQ(rig.host.value("active"), stateValue(false));
  }
}

// Only an approved session acts on ready and offer: from a relay that sends either
// before the PC said yes, the session ends at once, answers nothing and asks nothing.
TEST(SessionEdges, OfferOrReadyBeforeApprovalEndsTheSession) {
  const orderedJson early[] = {
      {{"type", "offer"}, {"sdp", "v=0 unasked offer"}},
      {{"type", "ready"}, {"phase", "direct"}, {"iceServers", iceList("stun:stun.test:3478")}},
  };
  for (const auto& message : early) {
    SCOPED_TRACE(message.dump());
    scriptedRig rig;
    rig.host.approve = [](const contextPtr&) { return true; };
    ASSERT_NO_FATAL_FAILURE(rig.registerHost());
    rig.hostSocket(0)->push(message);
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.host.text("state"), "stopped");
    EXPECT_EQ(rig.host.text("route"), "none");
    EXPECT_EQ(std::get<bool>(*rig.host.value("active")), false);
    EXPECT_EQ(rig.host.text("id"), "");
    EXPECT_EQ(rig.host.text("code"), "");
    EXPECT_EQ(rig.host.text("error"), "");
    EXPECT_EQ(rig.host.text("diagnostic"), "");
    EXPECT_TRUE(rig.host.labels.empty());
    EXPECT_EQ(rig.peers.made.load(), 0);
    // Registration was the only thing the session ever said.
    auto log = rig.relay.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message.value("type", ""), "register");
    EXPECT_TRUE(rig.relay.socket(0)->closed());
    EXPECT_EQ(rig.relay.dials(), 1);
  }
}

// The prompt blocks the loop while the read deadline keeps running. Keep-alive goes on
// meanwhile; the answer still reaches the relay; the read after it has missed its
// deadline, so a yes goes through the resume path and a no ends the session quietly.
TEST(SessionEdges, PromptHeldPastTheReadDeadline) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "approved" : "denied");
    sessionTimers timers = scriptedTimers();
    timers.readDeadline = 400ms;
    timers.keepAlive = 100ms;
    scriptedRig rig(timers);
    std::size_t pingsAtPrompt = 0, pingsAfterPrompt = 0;
    bool aliveAfterPrompt = false;
    rig.host.approve = [&](const contextPtr&) {
      auto socket = rig.relay.socket(0);
      // Nothing arrives for the loop meanwhile, so nothing waits when it reads again.
      rig.relay.answerPings = false;
      pingsAtPrompt = rig.relay.ofType("ping").size();
      // Held until the deadline set when the request arrived is well past.
      EXPECT_TRUE(waitUntil([&] { return clock::now() > socket->readDeadline() + 250ms; }, 5s));
      pingsAfterPrompt = rig.relay.ofType("ping").size();
      aliveAfterPrompt = !socket->closed() && !rig.session->done->raised() && rig.host.text("state") == "approval";
      return allow;
    };
    ASSERT_NO_FATAL_FAILURE(rig.registerHost());
    rig.hostSocket(0)->push({{"type", "request"}, {"label", "Test phone"}});
    ASSERT_TRUE(rig.relay.waitForType("approve"));
    EXPECT_EQ(rig.host.labels, std::vector<std::string>{"Test phone"});
    EXPECT_GE(pingsAfterPrompt, pingsAtPrompt + 2) << "keep-alive stopped during the prompt";
    EXPECT_TRUE(aliveAfterPrompt);
    auto approve = rig.relay.ofType("approve");
    ASSERT_EQ(approve.size(), 1u);
    EXPECT_EQ(approve[0].socket, 0u);
    EXPECT_EQ(approve[0].message, orderedJson({{"type", "approve"}, {"allow", allow}}));

    if (!allow) {
      ASSERT_TRUE(rig.ended());
      EXPECT_EQ(rig.host.text("state"), "stopped");
      EXPECT_EQ(rig.host.text("error"), "");
      EXPECT_EQ(rig.host.text("diagnostic"), "");
      EXPECT_EQ(rig.relay.dials(), 1);
      continue;
    }
    ASSERT_TRUE(rig.relay.waitForType("resume-host"));
    ASSERT_TRUE(waitUntil([&] { return rig.host.textsOf("error").size() >= 2; }));
    const std::string diagnostic = rig.host.text("diagnostic");
    EXPECT_TRUE(std::regex_match(diagnostic, std::regex("WebSocket tidak merespons · [0-9]+s · "))) << diagnostic;
    EXPECT_EQ(rig.host.textsOf("error"), (std::vector<std::string>{resuming + diagnostic, ""}));
    EXPECT_TRUE(rig.relay.socket(0)->closed());
    EXPECT_FALSE(rig.session->done->raised());
    // The approved session goes on through the resumed socket.
    rig.relay.socket(1)->push({{"type", "ready"}, {"phase", "direct"}, {"iceServers", orderedJson::array()}});
    ASSERT_TRUE(rig.host.waitFor("state", "negotiating"));
    rig.answered(1, "v=0 offer", 1);
  }
}

// Signaling needs no thread of its own: sessions waiting for a viewer, with keep-alive
// running, add only the threads that called run() (the bridge's own) to the process.
TEST(SessionEdges, WaitingSessionsAddNoThreadsOfTheirOwn) {
  auto threads = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  (void)ioPool::shared();  // the process's pool, shared by every session
  sessionTimers timers = scriptedTimers();
  timers.keepAlive = 20ms;
  constexpr std::size_t sessions = 16;
  // Started once, so the timer thread of context deadlines counts as the process's.
  (void)context::withTimeout(context::background(), 1h);
  const std::size_t before = threads();
  std::vector<std::unique_ptr<scriptedRig>> rigs;
  for (std::size_t i = 0; i < sessions; ++i) {
    rigs.push_back(std::make_unique<scriptedRig>(timers));
    ASSERT_NO_FATAL_FAILURE(rigs.back()->registerHost());
  }
  for (auto& rig : rigs) ASSERT_TRUE(rig->relay.waitForType("ping", 2));
  const std::size_t during = threads();
  EXPECT_LE(during, before + sessions) << "threads before: " << before;
  rigs.clear();
  EXPECT_TRUE(waitUntil([&] { return threads() <= before; })) << threads() << " threads, " << before << " before";
}

// Against the real relay.

localRelay* relay = nullptr;

class SessionEdgesRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay = new localRelay(serverKey); }
  static void TearDownTestSuite() {
    delete relay;
    relay = nullptr;
  }
  void SetUp() override {
    if (relay->url.empty()) GTEST_SKIP() << "local relay unavailable: " << relay->reason;
  }
};

struct relayViewer {
  signalingSocketPtr ws;

  static relayViewer connect() {
    auto socket = waitOnPool(webSocketDialer(15s, relay->caFile)(context::background(), relay->signalingURL(), 100000));
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().text);
    return relayViewer{socket ? *socket : nullptr};
  }
  void send(const orderedJson& message) { ASSERT_TRUE(ws->write(writeJSON(message), clock::now() + 5s)); }
  // The next message other than pong; type "closed" when the connection ended.
  orderedJson next(std::chrono::milliseconds limit = 15s) {
    for (;;) {
      ws->setReadDeadline(clock::now() + limit);
      auto text = ws->read();
      if (!text) return {{"type", "closed"}};
      auto parsed = parseJSON(*text);
      if (!parsed) return {{"type", "unparsable"}};
      if ((*parsed)["type"] != "pong") return *parsed;
    }
  }
};

struct relayRig {
  recordingHost host;
  peerRecorder peers;
  std::shared_ptr<sharingSession> session;
  std::thread runner;
  relayViewer view;

  relayRig(sessionTimers timers, std::function<bool(const contextPtr&)> approve) {
    host.approve = std::move(approve);
    sessionSeams seams;
    seams.timers = timers;
    seams.dialer = webSocketDialer(15s, relay->caFile);
    seams.peerFactory = peers.factory();
    session = std::make_shared<sharingSession>(std::move(seams));
    session->bridge = &host;
    session->ctx = context::withCancel(context::background());
    session->done = std::make_shared<signal>();
    session->target = relay->signalingURL();
    session->key = serverKey;
    session->allowRelay = true;
    session->capture = std::make_shared<scriptedCapture>();
    runner = std::thread([this] { session->run(); });
  }
  ~relayRig() {
    (void)session->send(orderedJson{{"type", "stop"}});
    session->cancel();
    session->closeSocket();
    session->done->wait();
    runner.join();
  }
  // The viewer joins with the code; returns once the viewer is waiting for the PC.
  void join() {
    ASSERT_TRUE(host.waitFor("state", "waiting"));
    view = relayViewer::connect();
    view.send({{"type", "join"}, {"id", host.text("id")}, {"code", host.text("code")}, {"label", "Test phone"}});
    EXPECT_EQ(view.next()["type"], "waiting");
  }
};

// A relay without TURN settings cannot grant the viewer's relay request: it tells both
// sides, and the PC shows the text while the session carries on.
TEST_F(SessionEdgesRelay, RelayUnavailableReachesThePC) {
  relayRig rig{sessionTimers{}, [](const contextPtr&) { return true; }};
  ASSERT_NO_FATAL_FAILURE(rig.join());
  EXPECT_EQ(rig.view.next()["type"], "ready");
  ASSERT_TRUE(rig.host.waitFor("state", "negotiating"));
  rig.view.send({{"type", "offer"}, {"sdp", "v=0 direct"}});
  EXPECT_EQ(rig.view.next()["type"], "answer");

  rig.view.send({{"type", "relay"}});
  EXPECT_EQ(rig.view.next()["type"], "relay-unavailable");
  ASSERT_TRUE(rig.host.waitFor("error", relayUnavailable));
  EXPECT_EQ(rig.host.text("state"), "negotiating");
  EXPECT_FALSE(rig.peers.last()->closed);
  EXPECT_FALSE(rig.session->done->raised());

  rig.view.send({{"type", "renegotiate"}});
  rig.view.send({{"type", "offer"}, {"sdp", "v=0 again"}});
  auto answer = rig.view.next();
  EXPECT_EQ(answer["type"], "answer");
  EXPECT_EQ(answer.value("sdp", ""), "v=0 answer for v=0 again");
}

// The real client socket under the real relay: the approval written after the read
// deadline passed still reaches the relay (the viewer gets ready) and the session
// carries on. The next read fails as a timeout and the host resumes its room, unless
// the relay's ready was already waiting in the socket by then and is read instead.
TEST_F(SessionEdgesRelay, PromptHeldPastTheReadDeadlineResumes) {
  sessionTimers timers;
  timers.readDeadline = 1s;
  timers.keepAlive = 1h;  // nothing from the relay waits unread when the loop reads again
  timers.resumePause = 200ms;
  timers.resumeAttempt = 2s;
  relayRig rig{timers, [](const contextPtr&) {
                 std::this_thread::sleep_for(1600ms);
                 return true;
               }};
  ASSERT_NO_FATAL_FAILURE(rig.join());
  EXPECT_EQ(rig.view.next()["type"], "ready");
  ASSERT_TRUE(waitUntil(
      [&] { return rig.host.textsOf("error").size() >= 2 || rig.host.text("state") == "negotiating"; }, 20s));
  if (rig.host.text("state") == "negotiating") {
    EXPECT_EQ(rig.host.text("diagnostic"), "");
  } else {
    const std::string diagnostic = rig.host.text("diagnostic");
    EXPECT_TRUE(diagnostic.starts_with("WebSocket tidak merespons · ")) << diagnostic;
    EXPECT_EQ(rig.host.textsOf("error"), (std::vector<std::string>{resuming + diagnostic, ""}));
  }
  EXPECT_FALSE(rig.session->done->raised());

  rig.view.send({{"type", "offer"}, {"sdp", "v=0 after the prompt"}});
  auto answer = rig.view.next();
  EXPECT_EQ(answer["type"], "answer");
  EXPECT_EQ(answer.value("sdp", ""), "v=0 answer for v=0 after the prompt");
}

}  // namespace
}  // namespace oxae
