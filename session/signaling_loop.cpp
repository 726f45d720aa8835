// The signaling side of a session: registration, the relay's messages, keep-alive and
// re-attaching after a drop.

#include <chrono>
#include <ctime>
#include <exception>

#include "base/random.h"
#include "session/sharing_session.h"
#include "session/signaling_messages.h"

namespace oxae {

// The reply to a resume-host message; viewerAway stays false when the reply does not carry it.
struct resumeReply {
  std::string type;
  bool viewerAway = false;
};

// Maps the JSON keys type and viewerAway to their members for the generic JSON reader.
template <>
struct jsonRecord<resumeReply> {
  static constexpr auto fields =
      std::make_tuple(jsonField("type", &resumeReply::type), jsonField("viewerAway", &resumeReply::viewerAway));
};

namespace {

using clock = std::chrono::steady_clock;
using std::string;

// Texts shown to the user through the error field; resuming and givenUp end in a space because the
// diagnostic is appended to them.
constexpr const char* noToken = "Tidak dapat membuat token pemulihan.";
constexpr const char* unreachable = "Server tidak dapat dijangkau. Periksa alamat dan internet.";
constexpr const char* pairingRefused = "Pairing ditolak atau kedaluwarsa. Periksa profil PC dan mulai lagi.";
constexpr const char* negotiationFailed = "Negosiasi koneksi gagal. Coba mulai ulang sesi.";
constexpr const char* relayUnavailable = "Relay Cloudflare belum tersedia. Periksa konfigurasi TURN.";
constexpr const char* resuming = "Signaling terputus. Mencoba menyambung kembali… ";
constexpr const char* givenUp = "Signaling terputus. Mulai berbagi lagi untuk kode baru. ";

// Decoded in lenient mode and bounded by signalingReadLimit, the same limit the dialer gets for
// reads.
result<resumeReply> readResumeReply(std::string_view text) {
  return decodeJSON<resumeReply>(text, signalingReadLimit, jsonMode::lenient);
}

// A read's text through decode; text that does not decode fails the read.
template <class T>
std::expected<T, readFailure> decodeMessage(std::expected<string, readFailure> text,
                                            result<T> (*decode)(std::string_view)) {
  // A failed read passes through with its own kind and close code.
  if (!text) return std::unexpected(text.error());
  auto decoded = decode(*text);
  // Text that does not decode counts as a read of kind other with close code 0, so the loop treats
  // it like a dropped connection and tries to resume.
  if (!decoded) return std::unexpected(readFailure{readFailure::other, 0, decoded.error().text});
  return std::move(*decoded);
}

}  // namespace

// Rounds to the nearest second by adding 500 ms. For example, 59,600 ms gives 60 s, which is
// "1m0s", and 3,725,400 ms gives 3725 s, which is 62 min 5 s, "1h2m5s".
std::string roundedDuration(clock::duration elapsed) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  long long seconds = (millis + 500) / 1000;
  if (seconds < 60) return std::to_string(seconds) + "s";
  long long minutes = seconds / 60;
  seconds %= 60;
  if (minutes < 60) return std::to_string(minutes) + "m" + std::to_string(seconds) + "s";
  return std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + std::to_string(seconds) + "s";
}

void sharingSession::update(const stateMap& changes) {
  // Without a bridge, changes are dropped.
  if (bridge) bridge->update(this, changes);
}

void sharingSession::reportFromPeer(const contextPtr& peerCtx, stateMap changes) {
  // Checked before posting and again on the strand, because the peer may end in between. The weak
  // pointer lets the session go while a report is queued; the report is then dropped.
  if (peerCtx->done()) return;
  asio::post(strand_, [weak = weak_from_this(), peerCtx, changes = std::move(changes)] {
    auto self = weak.lock();
    if (self && !peerCtx->done()) self->update(changes);
  });
}

void sharingSession::reportRoute(const std::string& route) {
  // The update runs under reportMu. endSignaling sets ended under the same lock before its final
  // update, so a route can never land after the stopped state.
  mutexLock lock(reportMu);
  if (!ended) update({{"route", route}});
}

signalingSocketPtr sharingSession::currentSocket() {
  // The pointer is copied under wsMu, so the caller keeps the socket alive even if closeSocket
  // clears ws meanwhile.
  mutexLock lock(wsMu);
  return ws;
}

asio::awaitable<status> sharingSession::writeSignaling(signalingSocketPtr socket, std::string text) {
  // Each write gets its own deadline, now plus writeDeadline.
  co_return co_await socket->asyncWrite(std::move(text), clock::now() + seams_.timers.writeDeadline);
}

asio::awaitable<status> sharingSession::sendSignaling(orderedJson message) {
  signalingSocketPtr current = currentSocket();
  if (!current) co_return fail("signaling disconnected");
  co_return co_await writeSignaling(current, writeJSON(message));
}

// Called from threads outside the pool: the bridge's stop, an answer being made.
status sharingSession::send(const orderedJson& message) {
  // Same as sendSignaling, but it waits on the pool, so it must not be called from a pool thread.
  signalingSocketPtr current = currentSocket();
  if (!current) return fail("signaling disconnected");
  return current->write(writeJSON(message), clock::now() + seams_.timers.writeDeadline);
}

void sharingSession::closeSocket() {
  signalingSocketPtr taken;
  {
    mutexLock lock(wsMu);
    // The socket is taken out under the lock and closed outside it; later calls find ws empty, so
    // each stored socket is closed only once here.
    taken.swap(ws);
  }
  if (taken) taken->close();
}

asio::awaitable<void> sharingSession::closePeerAsync() {
  auto close = [this] { closePeer(); };
  // closePeer runs as a task of its own through runBlocking, not on the session's strand.
  co_await runBlocking("session peer", std::move(close));
}

asio::awaitable<result<signalingSocketPtr>> sharingSession::openSignaling(contextPtr attemptCtx, orderedJson first) {
  // Dials, sets the first read deadline, and sends the opening message. The socket becomes the
  // session's only if the attempt is still live after the write.
  auto socket = co_await seams_.dialer(attemptCtx, target, signalingReadLimit);
  if (!socket) co_return socket;
  signalingSocketPtr opened = *socket;
  opened->setReadDeadline(clock::now() + seams_.timers.readDeadline);
  // Until the socket is the session's, closeSocket cannot reach it.
  auto stop = attemptCtx->onCancel([opened] { opened->close(); });
  auto written = co_await writeSignaling(opened, writeJSON(first));
  attemptCtx->forget(stop);
  if (!written) {
    opened->close();
    co_return std::unexpected(written.error());
  }
  bool kept = false;
  {
    mutexLock lock(wsMu);
    // If the attempt ended during the write, the socket is not stored. It is closed and the
    // attempt's error is returned, or canceledText when it has none.
    if (!attemptCtx->done()) {
      ws = opened;
      kept = true;
    }
  }
  if (kept) co_return opened;
  opened->close();
  co_return std::unexpected(attemptCtx->err().value_or(error(canceledText)));
}

asio::awaitable<void> sharingSession::keepAlive() {
  // Every keepAlive period a ping goes to the current socket, until ctx ends. While a resume has
  // no socket stored, the turn is skipped.
  while (!co_await endsWithin(ctx, seams_.timers.keepAlive)) {
    signalingSocketPtr current = currentSocket();
    if (!current) continue;
    // A dead connection fails its next read too; the loop then takes over.
    if (!co_await writeSignaling(current, pingText)) current->close();
  }
}

asio::awaitable<signalingSocketPtr> sharingSession::resumeSignaling(string computerID, string hostToken) {
  const auto& timers = seams_.timers;
  // All attempts share resumeBudget, and each one is also bounded by resumeAttempt. An attempt
  // succeeds only when its single reply has type host-resumed.
  auto budget = context::withTimeout(ctx, timers.resumeBudget);
  while (!budget->done()) {
    auto attempt = context::withTimeout(budget, timers.resumeAttempt);
    orderedJson first = {{"type", "resume-host"}, {"id", computerID}, {"hostResume", hostToken}};
    if (auto opened = co_await openSignaling(attempt, first)) {
      signalingSocketPtr socket = *opened;
      // The reply must come within the attempt's own deadline.
      socket->setReadDeadline(attempt->deadline().value_or(clock::now() + timers.resumeAttempt));
      auto reply = decodeMessage(co_await socket->asyncRead(), readResumeReply);
      if (reply && reply->type == "host-resumed") {
        attempt->cancel();
        // Once resumed, the normal read deadline applies again.
        socket->setReadDeadline(clock::now() + timers.readDeadline);
        update({{"error", string()}});
        // Handled like a viewer-away message: the peer is closed and the state goes back to
        // reconnecting.
        if (reply->viewerAway) {
          co_await closePeerAsync();
          update({{"state", string("reconnecting")}, {"route", string("none")}});
        }
        budget->cancel();
        co_return socket;
      }
      // Any other reply, or a failed read, closes the socket openSignaling stored.
      closeSocket();
    }
    attempt->cancel();
    // Waits resumePause between attempts and stops when the budget or ctx ends. The loop then
    // returns nullptr.
    if (co_await endsWithin(budget, timers.resumePause)) break;
  }
  co_return nullptr;
}

// Blocks the calling thread, which must not be one of the pool's, until the loop ends.
void sharingSession::run() {
  // Any exception from the loop is rethrown here, and done is raised only when the loop ended
  // without one.
  auto finished = std::make_shared<signal>();
  auto failure = std::make_shared<std::exception_ptr>();
  asio::co_spawn(strand_, signalingLoop(),
                 [finished, failure](std::exception_ptr thrown) {
                   *failure = thrown;
                   finished->raise();
                 });
  finished->wait();
  if (*failure) std::rethrow_exception(*failure);
  done->raise();
}

asio::awaitable<void> sharingSession::endSignaling(bool opened, std::shared_ptr<awaitableEvent> keeperEnded) {
  // cancel is called only after a socket was opened, because only then was keepAlive started. Its
  // coroutine raises keeperEnded when it completes, and that is waited for without a deadline.
  if (opened) cancel();
  if (keeperEnded) co_await keeperEnded->waitUntil(clock::time_point::max());
  {
    mutexLock lock(reportMu);
    ended = true;
  }
  // The final state, published once ended is set, so reportRoute adds nothing after it.
  update({{"active", false},
          {"state", string("stopped")},
          {"route", string("none")},
          {"id", string()},
          {"code", string()}});
  co_await closePeerAsync();
  closeSocket();
}

asio::awaitable<void> sharingSession::signalingLoop() {
  // No session without a recovery token.
  auto token = randomToken();
  if (!token) {
    // Without a token, the session ends before any dial.
    update({{"error", string(noToken)}});
    co_await endSignaling(false, nullptr);
    co_return;
  }
  const string hostToken = std::move(*token);

  // An empty key selects public registration.
  orderedJson first = {{"type", key.empty() ? "register-public" : "register"},
                       {"serverKey", key},
                       {"allowRelay", allowRelay},
                       {"hostResume", hostToken}};
  auto socket = co_await openSignaling(ctx, first);
  if (!socket) {
    if (!ctx->done()) update({{"error", string(unreachable)}});
    co_await endSignaling(false, nullptr);
    co_return;
  }
  // The key is needed only for registering and is cleared once the socket is open.
  key.clear();
  const auto started = clock::now();
  // A stop ends the read in progress at once.
  auto stop = ctx->onCancel([this] { closeSocket(); });
  auto keeperEnded = awaitableEvent::make();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, keepAlive(), [keeperEnded](std::exception_ptr) { keeperEnded->raise(); });

  string diagnostic;
  bool lost = false;  // the relay connection is gone and could not be resumed
  signalingSocketPtr current = *socket;
  while (!ctx->done()) {
    auto message = decodeMessage(co_await current->asyncRead(), readSignalingMessage);
    if (!message) {
      if (ctx->done()) break;
      diagnostic = signalingReason(message.error()) + " · " + roundedDuration(clock::now() - started) + " · " + phase;
      update({{"diagnostic", diagnostic}});
      closeSocket();
      // Resuming needs an approved viewer and an id from registered; otherwise the loop ends.
      lost = !approved || computerID_.empty();
      if (lost) break;
      update({{"error", string(resuming) + diagnostic}});
      current = co_await resumeSignaling(computerID_, hostToken);
      lost = !current;
      if (lost) break;
      continue;
    }
    // The read deadline moves on only after a message decodes.
    current->setReadDeadline(clock::now() + seams_.timers.readDeadline);
    // Types shorter than 4 or longer than 17 characters are skipped without act.
    // relay-unavailable, at 17, is the longest type act handles.
    if (message->type.size() < 4 || message->type.size() > 17) continue;
    if (!co_await act(std::move(*message))) break;
  }
  if (lost && !ctx->done()) update({{"error", string(givenUp) + diagnostic}});
  ctx->forget(stop);
  co_await endSignaling(true, keeperEnded);
}

// Returns false to end the signaling loop.
asio::awaitable<bool> sharingSession::act(signalingMessage message) {
  const string& type = message.type;
  if (type == "registered") {
    computerID_ = message.id;
    // Wall-clock seconds: with now at 1000 and expiresIn at 600, expiresAt is 1600.
    auto expiresAt = static_cast<std::int64_t>(std::time(nullptr)) + message.expiresIn;
    update({{"state", string("waiting")}, {"id", message.id}, {"code", message.code}, {"expiresAt", expiresAt}});
    co_return true;
  }
  if (type == "request") {
    update({{"state", string("approval")}, {"code", string()}});
    // Without a bridge, every request is denied.
    bool allowed = false;
    if (bridge) {
      // The prompt blocks, so it runs as a task; keep-alive goes on meanwhile. (Each
      // function given to runBlocking is a named local: g++ 12 frees a lambda temporary
      // with non-trivial captures twice when it is an argument inside a co_await.)
      auto prompt = [this, label = message.label] { return bridge->askApproval(ctx, label); };
      allowed = co_await runBlocking("approval prompt", std::move(prompt));
    }
    if (ctx->done()) co_return false;
    approved = allowed;
    // Built apart from the co_await: g++ 12 cannot keep a braced list's array across one.
    orderedJson reply = {{"type", "approve"}, {"allow", allowed}};
    (void)co_await sendSignaling(std::move(reply));
    // A denial ends the loop once the reply is sent.
    co_return allowed;
  }
  if (type == "ready") {
    // A ready or an offer before approval ends the session.
    if (!approved) co_return false;
    // Any earlier peer is closed before the new ICE servers and phase are stored.
    co_await closePeerAsync();
    ice = message.iceServers;
    phase = message.phase;
    update({{"state", string("negotiating")}, {"route", string("negotiating")}});
    co_return true;
  }
  if (type == "offer") {
    if (!approved) co_return false;
    // Making the answer waits for the WebRTC library, and sends it from that task.
    auto negotiate = [this, sdp = message.sdp] { return answer(sdp); };
    auto answered = co_await runBlocking("session answer", std::move(negotiate));
    // A failed answer shows an error and drops the peer, but signaling goes on.
    if (!answered) {
      // A stop while answering ends the session quietly.
      if (ctx->done()) co_return false;
      update({{"error", string(negotiationFailed)}});
      co_await closePeerAsync();
    }
    co_return true;
  }
  if (type == "candidate") {
    auto decoded = readCandidate(message.candidate);
    // A candidate that does not decode is ignored.
    if (!decoded) co_return true;
    std::shared_ptr<peerConnection> current;
    {
      // pc is copied under peerMu so that the candidate is added outside the lock.
      mutexLock lock(peerMu);
      current = pc;
    }
    if (current) (void)current->addRemoteCandidate(*decoded);
    co_return true;
  }
  if (type == "renegotiate") {
    co_await closePeerAsync();
    co_return true;
  }
  if (type == "viewer-away") {
    co_await closePeerAsync();
    update({{"state", string("reconnecting")}, {"route", string("none")}});
    co_return true;
  }
  if (type == "relay-unavailable") {
    update({{"error", string(relayUnavailable)}});
    co_return true;
  }
  if (type == "error") {
    update({{"error", string(pairingRefused)}});
    co_return false;
  }
  // denied and stopped end the loop; unknown types are ignored.
  co_return type != "denied" && type != "stopped";
}

}  // namespace oxae
