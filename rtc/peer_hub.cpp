#include "rtc/peer_hub.h"

#include <string>

#include "rtc/gst_channel.h"

namespace oxae {

bool peerHub::isClosed() const {
  mutexLock lock(mu_);
  return closed_;
}

void peerHub::dispatch(std::function<void()> task) {
  if (isClosed()) return;
  post_([self = shared_from_this(), task = std::move(task)] {
    if (!self->isClosed()) task();
  });
}

void peerHub::reportState(connectionState state) {
  {
    // Teardown may still stir the library: a closed peer stays closed.
    mutexLock lock(mu_);
    if (closed_ || current.exchange(state) == state) return;
  }
  dispatch([self = shared_from_this(), state] { self->stateFn(state); });
}

bool peerHub::adopt(std::shared_ptr<gstChannel> channel) {
  mutexLock lock(mu_);
  if (closed_) return false;
  channels_.push_back(std::move(channel));
  return true;
}

std::vector<std::shared_ptr<gstChannel>> peerHub::channels() const {
  mutexLock lock(mu_);
  return channels_;
}

std::optional<peerHub::closedPeer> peerHub::markClosed() {
  closedPeer taken;
  {
    mutexLock lock(mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
    taken.before = current.exchange(connectionState::closed);
    taken.channels.swap(channels_);
  }
  // Setters check for a closed peer after setting, so nothing set from now on stays.
  taken.dataChannelFn = dataChannelFn.current();
  dataChannelFn.clear();
  taken.stateFn = stateFn.current();
  stateFn.clear();
  gathered->raise();
  closing.raise();
  return taken;
}

namespace {

connectionState fromGst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return connectionState::fresh;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return connectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return connectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return connectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return connectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return connectionState::closed;
  }
  return connectionState::failed;
}

// --- webrtcbin callbacks (library threads) ---

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &raw, nullptr);
  sharedData<peerHub>::from(data).reportState(fromGst(raw));
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState raw = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &raw, nullptr);
  if (raw == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) sharedData<peerHub>::from(data).gathered->raise();
}

bool fromSCTP(GstMessage* message) {
  GstObject* source = GST_MESSAGE_SRC(message);
  if (!source || !GST_IS_ELEMENT(source)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(source));
  if (!factory) return false;
  std::string name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name.starts_with("sctp");
}

void onBusError(GstMessage* message, peerHub& peer) {
  if (!fromSCTP(message)) {
    peer.reportState(connectionState::failed);
    return;
  }
  // A peer that hung up or vanished shows up as an SCTP error long before ICE
  // notices, and webrtcbin leaves its channels looking open: close them here.
  peer.reportState(connectionState::disconnected);
  for (auto& channel : peer.channels()) channel->loseAssociation();
}

// Nobody pops this bus, so every message is dropped here after a look. Dropping
// hands the message to us (the sync handler's contract): each one holds its source
// element, so one not unreffed keeps the whole pipeline alive, ICE thread and sockets
// included.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) onBusError(message, sharedData<peerHub>::from(data));
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

std::vector<gulong> connectPeerEvents(GstElement* pipeline, GstElement* webrtc, const std::shared_ptr<peerHub>& hub) {
  std::vector<gulong> handlers = {
      connectShared(webrtc, "on-data-channel", G_CALLBACK(handleDataChannel), hub),
      connectShared(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), hub),
      connectShared(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), hub),
  };
  gstRef<GstBus> bus(gst_element_get_bus(pipeline));
  gst_bus_set_sync_handler(bus.get(), onBusMessage, sharedData<peerHub>::make(hub), sharedData<peerHub>::release);
  return handlers;
}

}  // namespace oxae
