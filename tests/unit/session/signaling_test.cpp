// The signaling loop against the real relay, with a scripted viewer speaking the
// viewer's side of the protocol over its own WebSocket; where no relay is needed
// (the random source, the name lookup), on seams of its own.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "base/random.h"
#include "session/sharing_session.h"
#include "session/signaling_client.h"
#include "tests/unit/session/fakes.h"
#include "tests/unit/session/relay_fixture.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;
using testing::fakeHost;
using testing::peerRecorder;
using testing::localRelay;
using testing::scriptedCapture;

// Every session that should register privately carries this 64-character key, because the suite's
// relay is built with it in SetUpTestSuite. A different key of the same length is refused, as
// WrongKeyEndsWithRefusal checks.
const std::string serverKey(64, 'k');
// This is the exact error text the host shows when the relay turns the key away;
// WrongKeyEndsWithRefusal compares it byte for byte.
constexpr const char* refusedText = "Pairing ditolak atau kedaluwarsa. Periksa profil PC dan mulai lagi.";

// Every Signaling test shares this relay; it lives from SetUpTestSuite to TearDownTestSuite, and
// sessionRig and viewer read its URL and CA file.
localRelay* relay = nullptr;

class Signaling : public ::testing::Test {
 protected:
  // The relay is built once for the whole suite, not once per test.
  static void SetUpTestSuite() { relay = new localRelay(serverKey); }
  static void TearDownTestSuite() {
    delete relay;
    relay = nullptr;
  }
  void SetUp() override {
    // When the relay could not start, its url stays empty. Each test is then skipped with the
    // relay's reason instead of failing on a dial.
    if (relay->url.empty()) GTEST_SKIP() << "local relay unavailable: " << relay->reason;
  }
};

// A session wired to the relay, its dials recorded so a test can cut the connection.
struct sessionRig {
  fakeHost host;
  std::shared_ptr<scriptedCapture> capture = std::make_shared<scriptedCapture>();
  std::shared_ptr<sharingSession> session;
  peerRecorder peers;
  // This mutex guards dialed: the dialer pushes from the session's thread, while lastSocket reads
  // from the test thread.
  std::mutex mu;
  std::vector<signalingSocketPtr> dialed;
  // Once this is set, every later dial fails without touching the network.
  // ResumeGivesUpWhenTheBudgetRunsOut uses it to make each resume attempt fail.
  std::atomic<bool> refuseDials = false;
  // This counts every dial attempt, including those refused through refuseDials.
  std::atomic<int> dials = 0;
  std::thread runner;

  explicit sessionRig(std::string key, sessionTimers timers = {}, peerFactoryFn peerFactory = {}) {
    sessionSeams seams;
    seams.timers = timers;
    auto real = webSocketDialer(15s, relay->caFile);
    // The wrapper counts the attempt before the refusal check, so refused dials are counted too.
    // Only sockets the real dialer returned are recorded.
    seams.dialer = [this, real](contextPtr ctx, std::string url,
                                std::size_t limit) -> asio::awaitable<result<signalingSocketPtr>> {
      ++dials;
      if (refuseDials) co_return fail("refused by the test");
      auto socket = co_await real(ctx, url, limit);
      if (socket) {
        std::lock_guard lock(mu);
        dialed.push_back(*socket);
      }
      co_return socket;
    };
    // An empty factory falls back to the recorder's, so peerCount and peers.last see every peer
    // the session makes.
    seams.peerFactory = peerFactory ? std::move(peerFactory) : peers.factory();
    session = std::make_shared<sharingSession>(std::move(seams));
    session->bridge = &host;
    // The context is cancellable, so stop can end any wait the session is blocked in on it.
    session->ctx = context::withCancel(context::background());
    session->done = std::make_shared<signal>();
    session->target = relay->signalingURL();
    session->key = std::move(key);
    session->allowRelay = true;
    session->capture = capture;
  }
  void start() {
    // run blocks until the session ends, so it gets its own thread, which stop later joins.
    runner = std::thread([this] { session->run(); });
  }
  // What the bridge's stop does.
  void stop() {
    // This guard makes stop do nothing when the rig was never started or was already stopped. A
    // test can then call stop itself and still leave the destructor's call harmless.
    if (!runner.joinable()) return;
    (void)session->send(orderedJson{{"type", "stop"}});
    session->cancel();
    session->closeSocket();
    session->done->wait();
    runner.join();
  }
  // This returns false when done is not raised within the limit; PongsRenewTheReadDeadline relies
  // on that false to prove the session is still running.
  bool ended(std::chrono::milliseconds limit = 15s) { return session->done->waitFor(limit); }
  // Destroying a joinable std::thread calls std::terminate, so the destructor stops and joins even
  // when an ASSERT left the test early.
  ~sessionRig() { stop(); }

  signalingSocketPtr lastSocket() {
    std::lock_guard lock(mu);
    // Before any successful dial there is no socket, and this returns nullptr.
    return dialed.empty() ? nullptr : dialed.back();
  }
  std::size_t peerCount() { return peers.count(); }
};

// This is the phone's side of the protocol on its own WebSocket to the same relay; ws is null when
// the connect failed.
struct viewer {
  signalingSocketPtr ws;

  static viewer connect() {
    // waitOnPool runs the dial to completion, with 100000 passed as the dialer's size limit, just
    // as the rig's session dials.
    auto socket = waitOnPool(webSocketDialer(15s, relay->caFile)(context::background(), relay->signalingURL(), 100000));
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; on failure
    // the viewer carries a null socket.
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().text);
    return viewer{socket ? *socket : nullptr};
  }
  void send(const orderedJson& message) {
    // Each write gets a deadline five seconds ahead.
    ASSERT_TRUE(ws->write(writeJSON(message), std::chrono::steady_clock::now() + 5s));
  }
  // The next message other than pong; type "closed" when the connection ended.
  orderedJson next(std::chrono::milliseconds limit = 15s) {
    for (;;) {
      // The deadline is renewed on each pass, so every read gets the full limit; a stream of pongs
      // could stretch the total wait beyond it.
      ws->setReadDeadline(std::chrono::steady_clock::now() + limit);
      auto text = ws->read();
      // A failed read, whether from a close or an expired deadline, becomes a synthetic "closed"
      // message carrying its reason, so tests compare types without handling errors.
      if (!text) return {{"type", "closed"}, {"reason", signalingReason(text.error())}};
      auto parsed = parseJSON(*text);
      if (!parsed) return {{"type", "unparsable"}};
      // Pongs are skipped, so keep-alive traffic never takes the place of the message a test
      // expects.
      if ((*parsed)["type"] != "pong") return *parsed;
    }
  }
};

// Runs a session to the point where the viewer is approved and both have had ready.
struct approvedPair {
  sessionRig rig;
  viewer view;
  // This is the token from the viewer's first ready. ViewerAwayAndViewerResume sends it back with
  // the id to rejoin.
  std::string resumeToken;

  explicit approvedPair(sessionTimers timers = {}, peerFactoryFn peerFactory = {})
      : rig(serverKey, timers, std::move(peerFactory)) {
    // The host approves every join, so the viewer gets ready right after waiting.
    rig.host.approve = [](const contextPtr&) { return true; };
    rig.start();
    EXPECT_TRUE(rig.host.waitFor("state", "waiting"));
    view = viewer::connect();
    // The join carries the id and code the host shows once it is waiting.
    view.send({{"type", "join"}, {"id", rig.host.text("id")}, {"code", rig.host.text("code")}, {"label", "Test phone"}});
    EXPECT_EQ(view.next()["type"], "waiting");
    auto ready = view.next();
    EXPECT_EQ(ready["type"], "ready");
    // When ready has no resume member, the token stays empty.
    resumeToken = ready.value("resume", "");
    EXPECT_TRUE(rig.host.waitFor("state", "negotiating"));
  }
  // One offer through the relay; the answer comes back from the fake peer.
  void negotiate(const std::string& sdp) {
    view.send({{"type", "offer"}, {"sdp", sdp}});
    auto answer = view.next();
    EXPECT_EQ(answer["type"], "answer");
    // The fake peer prefixes the offer to form its answer. For example, negotiate("v=0 first
    // offer") expects "v=0 answer for v=0 first offer".
    EXPECT_EQ(answer.value("sdp", ""), "v=0 answer for " + sdp);
  }
};

TEST_F(Signaling, RegistrationPrivateAndPublic) {
  // One pass uses the relay's key and one uses an empty key; SCOPED_TRACE labels which pass
  // failed.
  for (std::string key : {serverKey, std::string()}) {
    SCOPED_TRACE(key.empty() ? "public" : "private");
    sessionRig rig(key);
    // The time is taken before start, which bounds expiresAt from both sides. Registering at
    // t=1002 after a start at t=1000 must give an expiresAt between 1300 and 1302.
    auto before = std::time(nullptr);
    rig.start();
    ASSERT_TRUE(rig.host.waitFor("state", "waiting"));
    // The id must be 12 uppercase hex characters and the code 8 digits.
    EXPECT_TRUE(std::regex_match(rig.host.text("id"), std::regex("[A-F0-9]{12}")));
    EXPECT_TRUE(std::regex_match(rig.host.text("code"), std::regex("[0-9]{8}")));
    auto expires = std::get<std::int64_t>(*rig.host.value("expiresAt"));
    EXPECT_GE(expires, before + 300);
    EXPECT_LE(expires, std::time(nullptr) + 300);
    // The key is not kept once registration went out.
    EXPECT_TRUE(rig.session->key.empty());
  }
}

TEST_F(Signaling, WrongKeyEndsWithRefusal) {
  // The key has the right length but differs from the relay's, so the session ends by itself with
  // no stop call.
  sessionRig rig(std::string(64, 'x'));
  rig.start();
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(rig.host.text("error"), refusedText);
  EXPECT_EQ(rig.host.text("state"), "stopped");
  EXPECT_EQ(rig.host.text("route"), "none");
  EXPECT_EQ(std::get<bool>(*rig.host.value("active")), false);
}

TEST_F(Signaling, UnreachableServer) {
  sessionRig rig(serverKey);
  // The target is replaced before start because run reads it when it dials. The dial to this local
  // port is expected to fail.
  rig.session->target = "wss://127.0.0.1:" + std::to_string(testing::freePort()) + "/ws";
  rig.start();
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(rig.host.text("error"), "Server tidak dapat dijangkau. Periksa alamat dan internet.");
  EXPECT_EQ(rig.host.text("state"), "stopped");
}

TEST_F(Signaling, ApprovedViewerNegotiatesAndStops) {
  approvedPair pair;
  // The host records the label from the join, once.
  EXPECT_EQ(pair.rig.host.labels, std::vector<std::string>{"Test phone"});
  // The code is cleared once a viewer is approved.
  EXPECT_EQ(pair.rig.host.text("code"), "");
  EXPECT_EQ(pair.rig.host.text("route"), "negotiating");
  pair.negotiate("v=0 first offer");
  // The first offer creates exactly one peer.
  ASSERT_EQ(pair.rig.peerCount(), 1u);
  auto peer = pair.rig.peers.last();
  // Because allowRelay is set, the peer's configuration must allow every ICE transport and list
  // ICE servers.
  EXPECT_EQ(peer->configuration.iceTransportPolicy, "all");
  EXPECT_FALSE(peer->configuration.iceServers.empty());

  pair.view.send({{"type", "candidate"},
                  {"candidate", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"},
                                 {"sdpMid", "0"},
                                 {"sdpMLineIndex", 0}}}});
  // A null candidate is sent after the real one, and the check below expects only the real one
  // recorded. Two messages are sent and one candidate is kept.
  pair.view.send({{"type", "candidate"}, {"candidate", nullptr}});
  // Offers and candidates are handled in order; a renegotiate closes the peer.
  pair.view.send({{"type", "renegotiate"}});
  // The candidates are checked only after this second answer. Messages are handled in order, so by
  // now both candidate messages have reached the first peer.
  pair.negotiate("v=0 second offer");
  ASSERT_EQ(pair.rig.peerCount(), 2u);
  EXPECT_TRUE(pair.rig.peers.at(0)->closed);
  {
    // The peer's mutex is taken because the session thread writes candidates.
    std::lock_guard lock(peer->mu);
    ASSERT_EQ(peer->candidates.size(), 1u);
    EXPECT_EQ(peer->candidates[0].candidate, "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
    EXPECT_EQ(peer->candidates[0].sdpMLineIndex, 0);
  }

  // A stop from the viewer ends the session with no error and closes the peer still open.
  pair.view.send({{"type", "stop"}});
  ASSERT_TRUE(pair.rig.ended());
  EXPECT_EQ(pair.rig.host.text("state"), "stopped");
  EXPECT_EQ(pair.rig.host.text("error"), "");
  EXPECT_TRUE(pair.rig.peers.at(1)->closed);
}

TEST_F(Signaling, DenialEndsAtOnce) {
  sessionRig rig(serverKey);
  // The host denies every join.
  rig.host.approve = [](const contextPtr&) { return false; };
  rig.start();
  ASSERT_TRUE(rig.host.waitFor("state", "waiting"));
  auto view = viewer::connect();
  view.send({{"type", "join"}, {"id", rig.host.text("id")}, {"code", rig.host.text("code")}, {"label", ""}});
  EXPECT_EQ(view.next()["type"], "waiting");
  EXPECT_EQ(view.next()["type"], "denied");
  ASSERT_TRUE(rig.ended());
  // The join's label was empty, and the host records a fixed fallback label in its place.
  EXPECT_EQ(rig.host.labels, std::vector<std::string>{"Corvane Android"});
  // A denial ends the session, but it is not an error.
  EXPECT_EQ(rig.host.text("error"), "");
  EXPECT_EQ(rig.host.text("state"), "stopped");
}

TEST_F(Signaling, ViewerAwayAndViewerResume) {
  approvedPair pair;
  pair.negotiate("v=0 offer");
  // The host's state is set to connected directly, before the viewer drops.
  pair.rig.host.update(nullptr, {{"state", std::string("connected")}});
  // Closing the viewer's own socket makes the session drop the peer and wait in reconnecting.
  pair.view.ws->close();
  ASSERT_TRUE(pair.rig.host.waitFor("state", "reconnecting"));
  EXPECT_EQ(pair.rig.host.text("route"), "none");
  EXPECT_TRUE(pair.rig.peers.last()->closed);

  auto back = viewer::connect();
  // A new viewer socket rejoins with the same id and the saved token instead of a code. The next
  // offer then makes a second peer.
  back.send({{"type", "resume"}, {"id", pair.rig.host.text("id")}, {"resume", pair.resumeToken}});
  EXPECT_EQ(back.next()["type"], "ready");
  ASSERT_TRUE(pair.rig.host.waitFor("state", "negotiating"));
  back.send({{"type", "offer"}, {"sdp", "v=0 after resume"}});
  auto answer = back.next();
  EXPECT_EQ(answer["type"], "answer");
  EXPECT_EQ(pair.rig.peerCount(), 2u);
}

TEST_F(Signaling, DropBeforeApprovalEnds) {
  sessionTimers timers;
  timers.readDeadline = 1500ms;
  // The read deadline is 1.5 s while no ping goes out for an hour, so nothing the relay sends can
  // renew the deadline.
  timers.keepAlive = 1h;  // no pings: nothing renews the read deadline
  sessionRig rig(serverKey, timers);
  rig.start();
  ASSERT_TRUE(rig.host.waitFor("state", "waiting"));
  // Nothing arrives within the deadline, so the session ends itself; before approval it does not
  // try to resume.
  ASSERT_TRUE(rig.ended());
  // Reason · whole seconds since the start · phase (none before the first ready).
  const std::string diagnostic = rig.host.text("diagnostic");
  EXPECT_TRUE(std::regex_match(diagnostic, std::regex("WebSocket tidak merespons · [2-9]s · "))) << diagnostic;
  EXPECT_EQ(rig.host.text("error"), "Signaling terputus. Mulai berbagi lagi untuk kode baru. " + diagnostic);
  EXPECT_EQ(rig.host.text("state"), "stopped");
  // The id shown to the host is cleared when the session ends.
  EXPECT_EQ(rig.host.text("id"), "");
  // Exactly one dial was made: a drop before approval is never redialed.
  EXPECT_EQ(rig.dials.load(), 1);
}

TEST_F(Signaling, PongsRenewTheReadDeadline) {
  sessionTimers timers;
  timers.readDeadline = 1500ms;
  // Pings go out every 400 ms, well inside the 1.5 s deadline, so each pong renews it.
  timers.keepAlive = 400ms;
  sessionRig rig(serverKey, timers);
  rig.start();
  ASSERT_TRUE(rig.host.waitFor("state", "waiting"));
  // After 4.5 s, three times the deadline, the session is still running and no diagnostic was set.
  EXPECT_FALSE(rig.ended(4500ms));
  EXPECT_EQ(rig.host.text("diagnostic"), "");
}

TEST_F(Signaling, DropAfterApprovalResumesWhileThePeerRuns) {
  sessionTimers timers;
  // Resume attempts come every 300 ms, each allowed 2 s.
  timers.resumePause = 300ms;
  timers.resumeAttempt = 2s;
  approvedPair pair(timers);
  pair.negotiate("v=0 offer");
  auto peer = pair.rig.peers.last();
  // Closing the session's own socket from the test side drops the host's connection, not the
  // viewer's.
  pair.rig.lastSocket()->close();
  // Resumed: the notice is gone, the peer untouched, and the relay forwards again.
  ASSERT_TRUE(pair.rig.host.waitFor("error", "", 20s));
  // rfind with position 0 is a starts-with check: the diagnostic must begin with the read-failure
  // reason.
  EXPECT_EQ(pair.rig.host.text("diagnostic").rfind("Pembacaan WebSocket gagal · ", 0), 0u)
      << pair.rig.host.text("diagnostic");
  // The phase that ends the diagnostic reads "direct" here, after the first ready.
  EXPECT_TRUE(pair.rig.host.text("diagnostic").ends_with(" · direct"));
  EXPECT_FALSE(peer->closed);
  EXPECT_FALSE(pair.rig.session->done->raised());
  // This renegotiate reaches the host through the resumed connection and closes the peer that
  // outlived the drop.
  pair.view.send({{"type", "renegotiate"}});
  pair.negotiate("v=0 after host resume");
  EXPECT_TRUE(peer->closed);
}

TEST_F(Signaling, WrongMemberTypeIsAReadFailure) {
  sessionTimers timers;
  timers.resumePause = 300ms;
  approvedPair pair(timers);
  // The relay forwards the viewer's object unchanged; sdp must be text.
  pair.view.send({{"type", "offer"}, {"sdp", 42}});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The diagnostic is polled every 20 ms for up to 20 s, since no message marks the failed read.
  while (std::chrono::steady_clock::now() < deadline && pair.rig.host.text("diagnostic").empty())
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pair.rig.host.text("diagnostic").rfind("Pembacaan WebSocket gagal · ", 0), 0u);
  // The bad offer never reached a peer.
  EXPECT_EQ(pair.rig.peerCount(), 0u);
  // Approved, so the session resumes.
  ASSERT_TRUE(pair.rig.host.waitFor("error", "", 20s));
  EXPECT_FALSE(pair.rig.session->done->raised());
}

TEST_F(Signaling, ResumeGivesUpWhenTheBudgetRunsOut) {
  sessionTimers timers;
  // The budget of 1.5 s holds 1500 / 300 = 5 pauses. With every dial refused at once, about five
  // attempts fit, and the bounds below allow 3 to 6 for scheduling.
  timers.resumeBudget = 1500ms;
  timers.resumeAttempt = 300ms;
  timers.resumePause = 300ms;
  approvedPair pair(timers);
  pair.negotiate("v=0 offer");
  pair.rig.refuseDials = true;
  auto dialsBefore = pair.rig.dials.load();
  auto dropped = std::chrono::steady_clock::now();
  pair.rig.lastSocket()->close();
  ASSERT_TRUE(pair.rig.ended(10s));
  auto took = std::chrono::steady_clock::now() - dropped;
  // The bound of 1.4 s sits just under the 1.5 s budget to leave room for timer slack.
  EXPECT_GE(took, 1400ms);
  // An attempt every pause until the budget is spent.
  auto attempts = pair.rig.dials.load() - dialsBefore;
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 6);
  // Once the budget is spent, the error starts with the ended text followed by the read-failure
  // diagnostic, and the peer is closed.
  EXPECT_EQ(pair.rig.host.text("error").rfind("Signaling terputus. Mulai berbagi lagi untuk kode baru. Pembacaan WebSocket gagal · ", 0), 0u)
      << pair.rig.host.text("error");
  EXPECT_EQ(pair.rig.host.text("state"), "stopped");
  EXPECT_TRUE(pair.rig.peers.last()->closed);
}

// A peer whose library never takes the offer; only the context ends the wait.
class offerTakingPeer final : public peerConnection {
 public:
  void onDataChannel(std::function<void(dataChannelPtr)>) override {}
  void onStateChange(std::function<void(connectionState)>) override {}
  connectionState state() const override { return connectionState::fresh; }
  // Raising taking tells the test the session is now inside setRemoteOffer. The call then blocks
  // until the context ends and returns the context's error.
  status setRemoteOffer(const contextPtr& ctx, const std::string&) override {
    taking.raise();
    ctx->wait();
    return std::unexpected(*ctx->err());
  }
  // The offer is never taken, so no answer is asked for.
  result<std::string> createAnswer(const contextPtr&, std::chrono::milliseconds) override { return fail("unused"); }
  status addRemoteCandidate(const iceCandidate&) override { return {}; }
  std::optional<candidatePair> selectedPair() const override { return std::nullopt; }
  void close() override {}

  signal taking;
};

// A stop while the offer is being taken ends that wait and the session at once,
// quietly: the stop is not a failed negotiation.
TEST_F(Signaling, StopWhileTakingAnOfferEndsQuietly) {
  auto peer = std::make_shared<offerTakingPeer>();
  // Every call to the factory returns this same peer.
  approvedPair pair({}, [peer](const rtcConfiguration&) -> result<std::shared_ptr<peerConnection>> { return peer; });
  pair.view.send({{"type", "offer"}, {"sdp", "v=0 offer"}});
  ASSERT_TRUE(peer->taking.waitFor(10s));
  std::promise<void> stopped;
  // The stop runs on its own thread so the test can bound its wait with the promise's future.
  std::thread stopper([&] {
    pair.rig.stop();
    stopped.set_value();
  });
  const bool returned = stopped.get_future().wait_for(10s) == std::future_status::ready;
  stopper.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(pair.rig.host.text("state"), "stopped");
  // An empty error shows the cancelled offer was not reported as a failed negotiation.
  EXPECT_EQ(pair.rig.host.text("error"), "");
}

TEST_F(Signaling, RegistrationThroughAHostName) {
  sessionRig rig(serverKey);
  // The relay's certificate names localhost too; the system's resolver finds it.
  rig.session->target = "wss://localhost:" + relay->url.substr(relay->url.rfind(':') + 1) + "/ws";
  rig.start();
  ASSERT_TRUE(rig.host.waitFor("state", "waiting"));
  EXPECT_EQ(rig.host.text("error"), "");
}

// A session as the bridge makes it, on its own seams, without the relay.
struct bareSession {
  fakeHost host;
  peerRecorder peers;
  std::shared_ptr<sharingSession> session;
  std::thread runner;

  // The default target names a host that only the test's lookup or dialer ever sees.
  explicit bareSession(signalingDialer dialer, std::string target = "wss://relay.example.test/ws") {
    sessionSeams seams;
    seams.dialer = std::move(dialer);
    seams.peerFactory = peers.factory();
    session = std::make_shared<sharingSession>(std::move(seams));
    session->bridge = &host;
    session->ctx = context::withCancel(context::background());
    session->done = std::make_shared<signal>();
    session->target = std::move(target);
    session->key = serverKey;
    session->capture = std::make_shared<scriptedCapture>();
  }
  // The destructor joins only when a test started a runner; tests that call run directly never do.
  ~bareSession() {
    if (runner.joinable()) runner.join();
  }
  // What the bridge's stop does.
  void stop() {
    (void)session->send(orderedJson{{"type", "stop"}});
    session->cancel();
    session->closeSocket();
    session->done->wait();
  }
};

// A name lookup that answers only when the test lets it.
struct heldLookup {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
  // The answer defaults to a failure, and it is returned only after release.
  result<std::vector<std::string>> answer = fail("released by the test");

  // The lookup counts its call and wakes waitCalls, then blocks until released. The lambda holds a
  // copy of the shared_ptr, so the state outlives the test for a lookup still blocked.
  static hostLookup of(const std::shared_ptr<heldLookup>& held) {
    return [held](const std::string&, const std::string&) -> result<std::vector<std::string>> {
      std::unique_lock lock(held->mu);
      ++held->calls;
      held->cv.notify_all();
      held->cv.wait(lock, [&] { return held->released; });
      return held->answer;
    };
  }
  // This waits up to 10 s for at least count calls and returns false on timeout.
  bool waitCalls(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls >= count; });
  }
  // A release is permanent: any lookup called afterward returns its answer at once.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// getaddrinfo cannot be interrupted: a stop while it hangs still returns at once, and
// the session ends quietly, as any cancelled one.
TEST(SignalingDial, StopReturnsWhileTheLookupHangs) {
  auto held = std::make_shared<heldLookup>();
  bareSession bare(webSocketDialer(15s, "", heldLookup::of(held)));
  bare.runner = std::thread([&] { bare.session->run(); });
  // The session is now blocked inside the lookup.
  ASSERT_TRUE(held->waitCalls(1));

  std::promise<void> stopped;
  std::thread stopper([&] {
    bare.stop();
    stopped.set_value();
  });
  // The lookup is still held: the stop did not wait for it.
  const bool returned = stopped.get_future().wait_for(10s) == std::future_status::ready;
  // The lookup is released only after the stop was timed, so its thread can finish before the test
  // ends.
  held->release();
  stopper.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(bare.host.text("state"), "stopped");
  EXPECT_EQ(bare.host.text("error"), "");
}

// The handshake limit runs from the start of the lookup: a lookup that hangs, fails
// or finds nothing fails the dial, and a session shows the unreachable text.
TEST(SignalingDial, LookupFailuresFailTheDialWithinItsLimit) {
  struct lookupCase {
    const char* name;
    bool hangs;
    result<std::vector<std::string>> answer;
    const char* reason;
  };
  // The cases are a lookup that hangs, one that fails, one that returns nothing, and one whose
  // only result is not an address.
  const lookupCase cases[] = {
      {"hangs", true, fail("late"), "timed out"},
      {"fails", false, fail("Host not found"), "failed: Host not found"},
      {"finds nothing", false, std::vector<std::string>{}, "found no address"},
      {"finds no address", false, std::vector<std::string>{"not an address"}, "found no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<heldLookup>();
    held->answer = c.answer;
    // Lookups that do not hang are released up front, so they answer at once.
    if (!c.hangs) held->release();
    auto dialer = webSocketDialer(300ms, "", heldLookup::of(held));
    std::promise<result<signalingSocketPtr>> dialed;
    std::thread dialing(
        [&] { dialed.set_value(waitOnPool(dialer(context::background(), "wss://relay.example.test/ws", 100000))); });
    auto outcome = dialed.get_future();
    const bool returned = outcome.wait_for(10s) == std::future_status::ready;
    // Every case is released, so a hanging lookup's thread can finish.
    held->release();
    dialing.join();
    ASSERT_TRUE(returned);
    auto socket = outcome.get();
    ASSERT_FALSE(socket);
    EXPECT_NE(socket.error().text.find(c.reason), std::string::npos) << socket.error().text;
  }

  auto held = std::make_shared<heldLookup>();
  // The lookup is never released before the session ends, so the session's dial times out after
  // 300 ms and it shows the unreachable text.
  bareSession bare(webSocketDialer(300ms, "", heldLookup::of(held)));
  bare.runner = std::thread([&] { bare.session->run(); });
  const bool ended = bare.session->done->waitFor(10s);
  held->release();
  ASSERT_TRUE(ended);
  EXPECT_EQ(bare.host.text("error"), "Server tidak dapat dijangkau. Periksa alamat dan internet.");
}

// Every lookup given up on keeps a thread until the resolver answers: past a bound a
// dial fails at once rather than starting more, and lookups start again once they end.
TEST(SignalingDial, LookupsGivenUpOnAreBounded) {
  auto held = std::make_shared<heldLookup>();
  // Each dial gives up after 50 ms while its lookup stays blocked until the release below.
  auto dialer = webSocketDialer(50ms, "", heldLookup::of(held));
  std::optional<error> refused;
  int started = 0;
  // Dialing stops at the first refusal, or after 64 dials if none is refused.
  for (int i = 0; i < 64 && !refused; ++i) {
    auto socket = waitOnPool(dialer(context::background(), "wss://relay.example.test/ws", 100000));
    ASSERT_FALSE(socket);
    if (socket.error().text.find("too many name lookups") != std::string::npos) {
      refused = socket.error();
      continue;
    }
    // A dial that was not refused must have started a lookup, so the call count must reach
    // started.
    ASSERT_TRUE(held->waitCalls(++started));
  }
  ASSERT_TRUE(refused) << "lookups that never answer kept starting threads";
  EXPECT_LE(started, 16);
  {
    std::lock_guard lock(held->mu);
    // The counts match, so the refused dial never called a lookup.
    EXPECT_EQ(held->calls, started);
  }
  held->release();

  // After the release, the old lookups finish over time. A new dialer with a released lookup is
  // retried for up to 10 s until one of its lookups is actually called.
  auto next = std::make_shared<heldLookup>();
  next->release();
  auto again = webSocketDialer(50ms, "", heldLookup::of(next));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)waitOnPool(again(context::background(), "wss://relay.example.test/ws", 100000));
    std::lock_guard lock(next->mu);
    if (next->calls > 0) break;
  }
  std::lock_guard lock(next->mu);
  EXPECT_GT(next->calls, 0);
}

// Without a random source there is no recovery token: the session ends with the
// text for it before dialing anything, and the process goes on.
TEST(SessionStart, FailedRandomSourceEndsTheSession) {
  std::atomic<int> dials = 0;
  // This dialer only counts, so the check at the end proves no dial was tried.
  bareSession bare([&](contextPtr, std::string, std::size_t) -> asio::awaitable<result<signalingSocketPtr>> {
    ++dials;
    co_return fail("not expected");
  });
  // The random source fails only between these calls, and it is reset before any check so later
  // tests are unaffected. run is called on the test thread and returns once the session ended.
  failRandomSourceForTesting(true);
  bare.session->run();
  failRandomSourceForTesting(false);
  EXPECT_TRUE(bare.session->done->raised());
  EXPECT_EQ(bare.host.text("error"), "Tidak dapat membuat token pemulihan.");
  EXPECT_EQ(bare.host.text("state"), "stopped");
  EXPECT_EQ(bare.host.text("route"), "none");
  EXPECT_EQ(std::get<bool>(*bare.host.value("active")), false);
  EXPECT_EQ(dials.load(), 0);
}

}  // namespace
}  // namespace oxae
