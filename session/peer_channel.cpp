// The session's WebRTC peer: answering the viewer's offer, accepting its three data
// channels, starting the media pump and acting on the control channel.

#include <map>

#include "capture/capture_provider.h"
#include "capture/command_json.h"
#include "capture/input.h"
#include "session/sharing_session.h"

namespace oxae {

namespace {

using std::string;

constexpr const char* settingsRefused = "Pengaturan tidak valid";

struct actionOnly {
  string action;
};

struct frameAck {
  string action;
  std::uint32_t id = 0;
};

struct settingsMessage {
  string action;
  streamSettings settings;
};

}  // namespace

template <>
struct jsonRecord<actionOnly> {
  static constexpr auto fields = std::make_tuple(jsonField("action", &actionOnly::action));
};

template <>
struct jsonRecord<frameAck> {
  static constexpr auto fields =
      std::make_tuple(jsonField("action", &frameAck::action), jsonField("id", &frameAck::id));
};

template <>
struct jsonRecord<settingsMessage> {
  static constexpr auto fields = std::make_tuple(jsonField("action", &settingsMessage::action),
                                                 jsonField("settings", &settingsMessage::settings));
};

// The channels of one peer by label, and whether its pump has been started.
struct sharingSession::channelRegistry {
  mutex mu;
  std::map<string, dataChannelPtr> channels GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  contextPtr peerCtx;
  std::weak_ptr<peerConnection> connection;
  std::uint64_t epoch = 0;
};

sharingSession::sharingSession(sessionSeams seams)
    : seams_(std::move(seams)), strand_(asio::make_strand(ioPool::shared().context())) {}

sharingSession::~sharingSession() {
  bool running;
  {
    mutexLock lock(peerMu);
    running = pc || pump;
  }
  // A pump still running refers to this session.
  if (running) closePeer();
}

streamSettings sharingSession::getSettings() {
  mutexLock lock(settingsMu);
  return settings;
}

void sharingSession::sendControl(const dataChannelPtr& channel, const orderedJson& message) {
  sendControlMessage(channel, message);
}

std::string sharingSession::routeFor(const peerConnection& connection) {
  auto pair = connection.selectedPair();
  if (!pair) return "negotiating";
  if (pair->localType == "relay" || pair->remoteType == "relay") return "cloudflare-relay";
  return "internet-direct";
}

status sharingSession::answer(const std::string& sdp) {
  closePeer();
  rtcConfiguration configuration;
  configuration.iceServers = ice;
  configuration.iceTransportPolicy = phase == "relay" ? "relay" : "all";
  auto made = seams_.peerFactory(configuration);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<peerConnection> connection = *made;

  auto registry = std::make_shared<channelRegistry>();
  registry->peerCtx = context::withCancel(ctx);
  registry->connection = connection;
  {
    mutexLock lock(peerMu);
    pc = connection;
    peerCancel = registry->peerCtx;
    registry->epoch = peerEpoch;
  }

  std::weak_ptr<peerConnection> weak = connection;
  connection->onDataChannel([this, registry, weak](dataChannelPtr channel) {
    if (registry->peerCtx->done()) return;
    const string label = channel->label();
    if (label != "control" && label != "frames" && label != "audio") {
      channel->close();
      return;
    }
    {
      mutexLock lock(registry->mu);
      if (registry->channels.contains(label)) {
        channel->close();
        return;
      }
      registry->channels[label] = channel;
    }
    std::weak_ptr<channelRegistry> weakRegistry = registry;
    channel->onOpen([this, weakRegistry] {
      if (auto held = weakRegistry.lock()) mediaStartCheck(held);
    });
    if (label != "control") return;
    std::weak_ptr<dataChannel> weakChannel = channel;
    auto peerCtx = registry->peerCtx;
    channel->onMessage([this, peerCtx, weak, weakChannel](bool text, std::string_view data) {
      if (peerCtx->done()) return;
      auto connection = weak.lock();
      auto control = weakChannel.lock();
      if (!connection || !control || connection->state() != connectionState::connected) return;
      handleControl(text, data, control);
    });
  });
  auto peerCtx = registry->peerCtx;
  connection->onStateChange([this, peerCtx](connectionState state) {
    if (state == connectionState::connected) {
      reportFromPeer(peerCtx, {{"state", string("connected")}, {"error", string()}});
    } else if (state == connectionState::disconnected || state == connectionState::failed) {
      reportFromPeer(peerCtx, {{"state", string("reconnecting")}, {"route", string("negotiating")}});
    }
  });

  if (auto offered = connection->setRemoteOffer(peerCtx, sdp); !offered) return offered;
  auto local = connection->createAnswer(
      peerCtx, std::chrono::duration_cast<std::chrono::milliseconds>(seams_.timers.gathering));
  if (peerCtx->done()) return std::unexpected(peerCtx->err().value_or(error(canceledText)));
  if (!local) return std::unexpected(local.error());
  return send(orderedJson{{"type", "answer"}, {"sdp", *local}});
}

void sharingSession::mediaStartCheck(const std::shared_ptr<channelRegistry>& registry) {
  dataChannelPtr control, frames, audio;
  {
    mutexLock lock(registry->mu);
    for (const char* label : {"control", "frames", "audio"}) {
      auto found = registry->channels.find(label);
      if (found == registry->channels.end() || found->second->readyState() != channelState::open) return;
    }
    if (registry->started) return;
    registry->started = true;
    control = registry->channels["control"];
    frames = registry->channels["frames"];
    audio = registry->channels["audio"];
  }
  auto connection = registry->connection.lock();
  if (!connection) return;
  mutexLock lock(peerMu);
  // A new peer has stopped this one's pump already, or a pump runs.
  if (pc != connection || peerEpoch != registry->epoch || pump) return;
  pump = mediaPumpFor(connection, channelSink(control, frames, audio));
  pump->start(registry->peerCtx);
}

std::unique_ptr<mediaPump> sharingSession::mediaPumpFor(const std::shared_ptr<peerConnection>& connection,
                                                        std::shared_ptr<mediaSink> sink) {
  // A pump thread that outlives its stop bound finds the session gone rather than freed.
  std::weak_ptr<sharingSession> weak = weak_from_this();
  mediaSource source;
  source.capture = capture;
  source.settings = [weak] {
    auto self = weak.lock();
    return self ? self->getSettings() : streamSettings{};
  };
  source.route = [connection] { return routeFor(*connection); };
  source.reportRoute = [weak](const string& route) {
    if (auto self = weak.lock()) self->reportRoute(route);
  };
  source.releaseHeldInput = [weak] {
    if (auto self = weak.lock()) self->releaseHeldInput();
  };
  const auto& timers = seams_.timers;
  return std::make_unique<mediaPump>(std::move(source), std::move(sink), seams_.clock, timers.mediaTick,
                                     timers.reportEvery);
}

void sharingSession::releaseHeldInput() {
  mutexLock lock(inputMu);
  if (held && seams_.clock->now() - inputTime > seams_.timers.heldRelease) {
    (void)capture->Input(command{.Action = "release"});
    held = false;
  }
}

void sharingSession::handleControl(bool isText, std::string_view data, const dataChannelPtr& channel) {
  if (!isText || data.size() > controlMessageLimit) return;
  auto head = decodeJSON<actionOnly>(data, controlMessageLimit, jsonMode::lenient);
  if (!head) return;
  if (head->action == "settings") {
    settingsMessage message;
    // Members missing from the viewer's settings count as zero, empty or false.
    message.settings = streamSettings{0, 0, 0, 0, false, ""};
    auto parsed = parseJSON(data, controlMessageLimit);
    bool ok = parsed && decodeValue(*parsed, message, jsonMode::lenient) && message.settings.valid();
    if (!ok) {
      sendControl(channel, orderedJson{{"type", "error"}, {"message", settingsRefused}});
      return;
    }
    {
      mutexLock lock(settingsMu);
      settings = message.settings;
    }
    sendControl(channel, orderedJson{{"type", "settings"}, {"settings", encodeValue(message.settings)}});
    return;
  }
  if (head->action == "frame-ack") {
    auto ack = decodeJSON<frameAck>(data, controlMessageLimit, jsonMode::lenient);
    if (!ack) return;
    std::shared_ptr<frameFlow> flow;
    {
      mutexLock lock(peerMu);
      if (pump) flow = pump->flow();
    }
    if (flow) flow->acked(ack->id, seams_.clock->now());
    return;
  }
  auto input = decodeJSON<command>(data, controlMessageLimit, jsonMode::lenient);
  if (!input || !validate(*input)) return;
  mutexLock lock(inputMu);
  if (!capture || !capture->Input(*input)) {
    sendControl(channel, orderedJson{{"type", "input-error"}});
    return;
  }
  inputTime = seams_.clock->now();
  if (input->Action == "down") held = true;
  if (input->Action == "up" || input->Action == "release") held = false;
}

void sharingSession::closePeer() {
  std::shared_ptr<peerConnection> connection;
  contextPtr peerCtx;
  std::unique_ptr<mediaPump> stopping;
  {
    mutexLock lock(peerMu);
    connection.swap(pc);
    peerCtx.swap(peerCancel);
    stopping.swap(pump);
    ++peerEpoch;
  }
  if (peerCtx) peerCtx->cancel();
  if (connection) connection->close();
  if (stopping) (void)stopping->stop();
  stopping.reset();
  {
    mutexLock lock(inputMu);
    if (capture) (void)capture->Input(command{.Action = "release"});
    held = false;
  }
  if (capture) (void)capture->AudioMode("desktop");
}

}  // namespace oxae
