// The signaling side of a session: registration, the relay's messages, keep-alive and
// re-attaching after a drop.

#include <chrono>
#include <ctime>
#include <thread>

#include "base/random.h"
#include "session/sharing_session.h"

namespace oxae {

// One incoming signaling message; absent members stay empty.
struct signalingMessage {
  std::string type;
  std::string id;
  std::string code;
  std::int64_t expiresIn = 0;
  std::string label;
  std::string phase;
  std::string sdp;
  orderedJson candidate;
  std::vector<iceServer> iceServers;
  std::string message;
};

struct resumeReply {
  std::string type;
  bool viewerAway = false;
};

template <>
struct jsonRecord<iceServer> {
  static constexpr auto fields =
      std::make_tuple(jsonField("urls", &iceServer::urls), jsonField("username", &iceServer::username),
                      jsonField("credential", &iceServer::credential));
};

template <>
struct jsonRecord<signalingMessage> {
  static constexpr auto fields = std::make_tuple(
      jsonField("type", &signalingMessage::type), jsonField("id", &signalingMessage::id),
      jsonField("code", &signalingMessage::code), jsonField("expiresIn", &signalingMessage::expiresIn),
      jsonField("label", &signalingMessage::label), jsonField("phase", &signalingMessage::phase),
      jsonField("sdp", &signalingMessage::sdp), jsonField("candidate", &signalingMessage::candidate),
      jsonField("iceServers", &signalingMessage::iceServers), jsonField("message", &signalingMessage::message));
};

template <>
struct jsonRecord<resumeReply> {
  static constexpr auto fields =
      std::make_tuple(jsonField("type", &resumeReply::type), jsonField("viewerAway", &resumeReply::viewerAway));
};

struct candidateRecord {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::string usernameFragment;
};

template <>
struct jsonRecord<candidateRecord> {
  static constexpr auto fields = std::make_tuple(
      jsonField("candidate", &candidateRecord::candidate), jsonField("sdpMid", &candidateRecord::sdpMid),
      jsonField("sdpMLineIndex", &candidateRecord::sdpMLineIndex),
      jsonField("usernameFragment", &candidateRecord::usernameFragment));
};

namespace {

using clock = std::chrono::steady_clock;
using std::string;

constexpr const char* noToken = "Tidak dapat membuat token pemulihan.";
constexpr const char* unreachable = "Server tidak dapat dijangkau. Periksa alamat dan internet.";
constexpr const char* pairingRefused = "Pairing ditolak atau kedaluwarsa. Periksa profil PC dan mulai lagi.";
constexpr const char* negotiationFailed = "Negosiasi koneksi gagal. Coba mulai ulang sesi.";
constexpr const char* relayUnavailable = "Relay Cloudflare belum tersedia. Periksa konfigurasi TURN.";
constexpr const char* resuming = "Signaling terputus. Mencoba menyambung kembali… ";
constexpr const char* givenUp = "Signaling terputus. Mulai berbagi lagi untuk kode baru. ";

template <class T>
std::expected<T, readFailure> decodeMessage(std::expected<string, readFailure> text) {
  if (!text) return std::unexpected(text.error());
  auto decoded = decodeJSON<T>(*text, signalingReadLimit, jsonMode::lenient);
  if (!decoded) return std::unexpected(readFailure{readFailure::other, 0, decoded.error().text});
  return std::move(*decoded);
}

}  // namespace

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
  if (bridge) bridge->update(this, changes);
}

status sharingSession::writeSignaling(signalingSocket& socket, std::string_view text) {
  std::lock_guard lock(sendMu);
  return socket.write(text, clock::now() + seams_.timers.writeDeadline);
}

status sharingSession::send(const orderedJson& message) {
  signalingSocketPtr current;
  {
    std::lock_guard lock(wsMu);
    current = ws;
  }
  if (!current) return fail("signaling disconnected");
  return writeSignaling(*current, writeJSON(message));
}

void sharingSession::closeSocket() {
  signalingSocketPtr taken;
  {
    std::lock_guard lock(wsMu);
    taken.swap(ws);
  }
  if (taken) taken->close();
}

result<signalingSocketPtr> sharingSession::openSignaling(const contextPtr& attemptCtx, const orderedJson& first) {
  auto socket = seams_.dialer(attemptCtx, target, signalingReadLimit);
  if (!socket) return socket;
  signalingSocketPtr opened = *socket;
  opened->setReadDeadline(clock::now() + seams_.timers.readDeadline);
  if (auto written = writeSignaling(*opened, writeJSON(first)); !written) {
    opened->close();
    return std::unexpected(written.error());
  }
  {
    std::lock_guard lock(wsMu);
    if (!attemptCtx->done()) {
      ws = opened;
      return opened;
    }
  }
  opened->close();
  return std::unexpected(attemptCtx->err().value_or(error(canceledText)));
}

void sharingSession::keepAlive() {
  while (!ctx->waitFor(seams_.timers.keepAlive)) {
    signalingSocketPtr current;
    {
      std::lock_guard lock(wsMu);
      current = ws;
    }
    if (!current) continue;
    // A dead connection fails its next read too; the loop then takes over.
    if (!writeSignaling(*current, pingText)) current->close();
  }
}

signalingSocketPtr sharingSession::resumeSignaling(const string& computerID, const string& hostToken) {
  const auto& timers = seams_.timers;
  auto budget = context::withTimeout(ctx, timers.resumeBudget);
  while (!budget->done()) {
    auto attempt = context::withTimeout(budget, timers.resumeAttempt);
    orderedJson first = {{"type", "resume-host"}, {"id", computerID}, {"hostResume", hostToken}};
    if (auto opened = openSignaling(attempt, first)) {
      signalingSocketPtr socket = *opened;
      socket->setReadDeadline(attempt->deadline().value_or(clock::now() + timers.resumeAttempt));
      auto reply = decodeMessage<resumeReply>(socket->read());
      if (reply && reply->type == "host-resumed") {
        attempt->cancel();
        socket->setReadDeadline(clock::now() + timers.readDeadline);
        update({{"error", string()}});
        if (reply->viewerAway) {
          closePeer();
          update({{"state", string("reconnecting")}, {"route", string("none")}});
        }
        budget->cancel();
        return socket;
      }
      closeSocket();
    }
    attempt->cancel();
    if (budget->waitFor(timers.resumePause)) break;
  }
  return nullptr;
}

void sharingSession::run() {
  bool opened = false;
  std::thread keeper;
  string diagnostic;
  auto finish = [&] {
    if (opened) cancel();
    if (keeper.joinable()) keeper.join();
    update({{"active", false},
            {"state", string("stopped")},
            {"route", string("none")},
            {"id", string()},
            {"code", string()}});
    closePeer();
    closeSocket();
    done->raise();
  };

  // No session without a recovery token.
  auto token = randomToken();
  if (!token) {
    update({{"error", string(noToken)}});
    finish();
    return;
  }
  const string hostToken = std::move(*token);

  orderedJson first = {{"type", key.empty() ? "register-public" : "register"},
                       {"serverKey", key},
                       {"allowRelay", allowRelay},
                       {"hostResume", hostToken}};
  auto socket = openSignaling(ctx, first);
  if (!socket) {
    if (!ctx->done()) update({{"error", string(unreachable)}});
    finish();
    return;
  }
  opened = true;
  key.clear();
  const auto started = clock::now();
  keeper = std::thread([this] { keepAlive(); });

  signalingSocketPtr current = *socket;
  for (;;) {
    if (ctx->done()) return finish();
    auto message = decodeMessage<signalingMessage>(current->read());
    if (!message) {
      if (ctx->done()) return finish();
      diagnostic = signalingReason(message.error()) + " · " + roundedDuration(clock::now() - started) + " · " + phase;
      update({{"diagnostic", diagnostic}});
      closeSocket();
      if (!approved || computerID_.empty()) break;
      update({{"error", string(resuming) + diagnostic}});
      current = resumeSignaling(computerID_, hostToken);
      if (!current) break;
      continue;
    }
    current->setReadDeadline(clock::now() + seams_.timers.readDeadline);
    if (message->type.size() < 4 || message->type.size() > 17) continue;
    if (!act(*message)) return finish();
  }
  if (!ctx->done()) update({{"error", string(givenUp) + diagnostic}});
  finish();
}

bool sharingSession::act(const signalingMessage& message) {
  const string& type = message.type;
  if (type == "registered") {
    computerID_ = message.id;
    auto expiresAt = static_cast<std::int64_t>(std::time(nullptr)) + message.expiresIn;
    update({{"state", string("waiting")}, {"id", message.id}, {"code", message.code}, {"expiresAt", expiresAt}});
    return true;
  }
  if (type == "request") {
    update({{"state", string("approval")}, {"code", string()}});
    bool allowed = bridge && bridge->askApproval(ctx, message.label);
    if (ctx->done()) return false;
    approved = allowed;
    (void)send(orderedJson{{"type", "approve"}, {"allow", allowed}});
    return allowed;
  }
  if (type == "ready") {
    if (!approved) return false;
    closePeer();
    ice = message.iceServers;
    phase = message.phase;
    update({{"state", string("negotiating")}, {"route", string("negotiating")}});
    return true;
  }
  if (type == "offer") {
    if (!approved) return false;
    if (!answer(message.sdp)) {
      // A stop while answering ends the session quietly.
      if (ctx->done()) return false;
      update({{"error", string(negotiationFailed)}});
      closePeer();
    }
    return true;
  }
  if (type == "candidate") {
    if (message.candidate.is_null()) return true;
    candidateRecord decoded;
    if (!decodeValue(message.candidate, decoded, jsonMode::lenient)) return true;
    std::shared_ptr<peerConnection> current;
    {
      std::lock_guard lock(peerMu);
      current = pc;
    }
    if (current) {
      (void)current->addRemoteCandidate(
          {decoded.candidate, decoded.sdpMid, decoded.sdpMLineIndex, decoded.usernameFragment});
    }
    return true;
  }
  if (type == "renegotiate") {
    closePeer();
    return true;
  }
  if (type == "viewer-away") {
    closePeer();
    update({{"state", string("reconnecting")}, {"route", string("none")}});
    return true;
  }
  if (type == "relay-unavailable") {
    update({{"error", string(relayUnavailable)}});
    return true;
  }
  if (type == "error") {
    update({{"error", string(pairingRefused)}});
    return false;
  }
  if (type == "denied" || type == "stopped") return false;
  return true;
}

}  // namespace oxae
