// The session's WebRTC peer: answering the viewer's offer, accepting its three data
// channels, starting the media pump and acting on the control channel.

#include <map>
#include <thread>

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
struct jsonRecord<settingsMessage> {
  static constexpr auto fields = std::make_tuple(jsonField("action", &settingsMessage::action),
                                                 jsonField("settings", &settingsMessage::settings));
};

// The channels of one peer by label, and whether its pump has been started.
struct sharingSession::channelRegistry {
  std::mutex mu;
  std::map<string, dataChannelPtr> channels;
  bool started = false;
  contextPtr peerCtx;
  std::weak_ptr<peerConnection> connection;
  std::uint64_t epoch = 0;
};

sharingSession::sharingSession(sessionSeams seams) : seams_(std::move(seams)) {}

sharingSession::~sharingSession() {
  bool running;
  {
    std::lock_guard lock(peerMu);
    running = pc || mediaDone;
  }
  // A pump still running refers to this session.
  if (running) closePeer();
}

streamSettings sharingSession::getSettings() {
  std::lock_guard lock(settingsMu);
  return settings;
}

void sharingSession::sendControl(const dataChannelPtr& channel, const orderedJson& message) {
  if (!channel || channel->readyState() != channelState::open) return;
  if (channel->bufferedAmount() > controlBufferLimit) return;
  string text;
  try {
    text = writeJSON(message);
  } catch (const std::exception&) {
    return;
  }
  (void)channel->sendText(text);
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
    std::lock_guard lock(peerMu);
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
      std::lock_guard lock(registry->mu);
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
    if (peerCtx->done()) return;
    if (state == connectionState::connected) {
      update({{"state", string("connected")}, {"error", string()}});
    } else if (state == connectionState::disconnected || state == connectionState::failed) {
      update({{"state", string("reconnecting")}, {"route", string("negotiating")}});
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
    std::lock_guard lock(registry->mu);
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
  std::lock_guard lock(peerMu);
  if (pc != connection || peerEpoch != registry->epoch) return;
  auto finished = std::make_shared<signal>();
  mediaDone = finished;
  std::thread([this, peerCtx = registry->peerCtx, connection, control, frames, audio, finished]() mutable {
    media(peerCtx, connection, control, frames, audio);
    connection.reset();
    finished->raise();
  }).detach();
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
      std::lock_guard lock(settingsMu);
      settings = message.settings;
    }
    sendControl(channel, orderedJson{{"type", "settings"}, {"settings", encodeValue(message.settings)}});
    return;
  }
  auto input = decodeJSON<command>(data, controlMessageLimit, jsonMode::lenient);
  if (!input || !validate(*input)) return;
  std::lock_guard lock(inputMu);
  if (!capture || !capture->Input(*input)) {
    sendControl(channel, orderedJson{{"type", "input-error"}});
    return;
  }
  inputTime = std::chrono::steady_clock::now();
  if (input->Action == "down") held = true;
  if (input->Action == "up" || input->Action == "release") held = false;
}

void sharingSession::closePeer() {
  std::shared_ptr<peerConnection> connection;
  contextPtr peerCtx;
  signalPtr finished;
  {
    std::lock_guard lock(peerMu);
    connection.swap(pc);
    peerCtx.swap(peerCancel);
    finished.swap(mediaDone);
    ++peerEpoch;
  }
  if (peerCtx) peerCtx->cancel();
  if (connection) connection->close();
  if (finished) finished->wait();
  {
    std::lock_guard lock(inputMu);
    if (capture) (void)capture->Input(command{.Action = "release"});
    held = false;
  }
  if (capture) (void)capture->AudioMode("desktop");
}

}  // namespace oxae
