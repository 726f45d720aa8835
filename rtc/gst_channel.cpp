#include "rtc/gst_channel.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "base/callback_slot.h"
#include "base/log.h"
#include "base/thread_safety.h"
#include "rtc/inbound_budget.h"
#include "rtc/peer_hub.h"

namespace oxae {

namespace {

channelState fromGst(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return channelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return channelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return channelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return channelState::closed;
    default: return channelState::connecting;
  }
}

GstWebRTCDataChannelState channelReadyState(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState raw = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &raw, nullptr);
  return raw;
}

}  // namespace

// One data channel's callbacks and the executor-side delivery bookkeeping.
struct channelHub : std::enable_shared_from_this<channelHub> {
  channelHub(std::shared_ptr<peerHub> owner, gobjectRef<GstWebRTCDataChannel> held, std::string name)
      : peer(std::move(owner)), label(std::move(name)), channel(std::move(held)) {}

  const std::shared_ptr<peerHub> peer;
  const std::string label;
  // The SCTP association under the channel failed.
  std::atomic<bool> lost{false};

  // Setters check for an unhooked channel after setting, so nothing set stays once
  // the peer closed.
  callbackSlot<> openFn;
  callbackSlot<bool, std::string_view> messageFn;
  callbackSlot<> closeFn;

  mutable mutex mu;
  // None once the peer closed.
  gobjectRef<GstWebRTCDataChannel> channel GUARDED_BY(mu);
  std::vector<gulong> handlers GUARDED_BY(mu);
  // Incoming messages on their way to messageFn.
  inboundBudget inbound GUARDED_BY(mu);
  // The data-channel callback has run: a channel still without a message callback
  // then has no reader, and what arrives on it is dropped uncopied.
  bool settled GUARDED_BY(mu) = false;

  // Touched only on the executor.
  bool announced = false;
  bool openDelivered = false;
  bool closeDelivered = false;
  std::vector<std::function<void()>> early;

  gobjectRef<GstWebRTCDataChannel> ref() const {
    mutexLock lock(mu);
    return newRef(channel.get());
  }

  bool unhooked() const {
    mutexLock lock(mu);
    return !channel;
  }

  channelState state() const {
    auto ch = ref();
    if (!ch || lost) return channelState::closed;
    return fromGst(channelReadyState(ch.get()));
  }

  // Events that reach the executor before the channel was announced wait for it.
  void event(std::function<void(channelHub&)> step) {
    peer->dispatch([self = shared_from_this(), step = std::move(step)] {
      if (!self->announced) {
        self->early.push_back([self, step] { step(*self); });
        return;
      }
      step(*self);
    });
  }

  void deliverOpen() {
    if (openDelivered || state() != channelState::open) return;
    openDelivered = true;
    openFn();
  }

  void deliverClose() {
    if (closeDelivered) return;
    closeDelivered = true;
    closeFn();
  }

  // On a library thread, before copying a message: whether it may wait for delivery.
  bool admit(std::size_t size) {
    {
      mutexLock lock(mu);
      if (!channel || (settled && messageFn.empty())) return false;
      switch (inbound.admit(size)) {
        case inboundBudget::verdict::queued: return true;
        case inboundBudget::verdict::dropped: return false;
        case inboundBudget::verdict::firstDropped: break;
      }
    }
    logLine("data channel " + label + ": its reader is behind, incoming messages are dropped");
    return false;
  }

  void deliverMessage(bool text, const std::string& data) {
    std::size_t dropped = 0;
    {
      mutexLock lock(mu);
      dropped = inbound.settle(data.size());
    }
    if (dropped > 0) {
      logLine("data channel " + label + ": " + std::to_string(dropped) + " incoming messages dropped");
    }
    messageFn(text, std::string_view(data));
  }

  // Called by the peer's close: no callback of this channel runs afterwards.
  gobjectRef<GstWebRTCDataChannel> unhook() {
    gobjectRef<GstWebRTCDataChannel> taken;
    {
      mutexLock lock(mu);
      taken = std::move(channel);
      if (taken) {
        for (gulong id : handlers) g_signal_handler_disconnect(taken.get(), id);
      }
      handlers.clear();
    }
    // Cleared outside the lock: a callback may hold the last reference to something
    // whose destructor comes back here.
    openFn.clear();
    messageFn.clear();
    closeFn.clear();
    return taken;
  }
};

gstChannel::gstChannel(std::shared_ptr<channelHub> hub, std::string label)
    : hub_(std::move(hub)), label_(std::move(label)) {}

channelState gstChannel::readyState() const { return hub_->state(); }

std::uint64_t gstChannel::bufferedAmount() const {
  auto ch = hub_->ref();
  if (!ch) return 0;
  guint64 amount = 0;
  g_object_get(ch.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void gstChannel::onOpen(std::function<void()> fn) {
  hub_->openFn.set(std::move(fn));
  if (hub_->unhooked()) hub_->openFn.clear();
}

void gstChannel::onMessage(std::function<void(bool, std::string_view)> fn) {
  hub_->messageFn.set(std::move(fn));
  if (hub_->unhooked()) hub_->messageFn.clear();
}

void gstChannel::onClose(std::function<void()> fn) {
  hub_->closeFn.set(std::move(fn));
  if (hub_->unhooked()) hub_->closeFn.clear();
}

status gstChannel::sendText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("data channel: text holds a NUL byte");
  auto ch = openChannel();
  if (!ch) return std::unexpected(ch.error());
  std::string copy(text);
  gerrorPtr failure;
  if (!gst_webrtc_data_channel_send_string_full(ch->get(), copy.c_str(), failure.receive())) {
    return fail(std::string("data channel: ") + (failure ? failure->message : "send failed"));
  }
  return {};
}

status gstChannel::sendBinary(std::span<const std::uint8_t> data) {
  auto ch = openChannel();
  if (!ch) return std::unexpected(ch.error());
  bytesPtr bytes(g_bytes_new(data.data(), data.size()));
  gerrorPtr failure;
  if (!gst_webrtc_data_channel_send_data_full(ch->get(), bytes.get(), failure.receive())) {
    return fail(std::string("data channel: ") + (failure ? failure->message : "send failed"));
  }
  return {};
}

void gstChannel::close() {
  auto ch = hub_->ref();
  if (ch) gst_webrtc_data_channel_close(ch.get());
}

void gstChannel::loseAssociation() {
  if (hub_->lost.exchange(true)) return;
  hub_->event([](channelHub& hub) { hub.deliverClose(); });
}

result<gobjectRef<GstWebRTCDataChannel>> gstChannel::openChannel() {
  auto ch = hub_->ref();
  if (!ch || hub_->lost) return fail("data channel: closed");
  if (channelReadyState(ch.get()) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return fail("data channel: not open");
  return ch;
}

namespace {

// --- webrtcbin callbacks (library threads) ---

void onChannelOpen(GstWebRTCDataChannel*, gpointer data) {
  sharedData<channelHub>::from(data).event([](channelHub& hub) { hub.deliverOpen(); });
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
  sharedData<channelHub>::from(data).event([](channelHub& hub) { hub.deliverClose(); });
}

// A message is copied for the executor only when someone reads the channel and its
// queue has room; otherwise it is dropped here, on the library's thread.
void onChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto& hub = sharedData<channelHub>::from(data);
  if (!hub.admit(text ? std::strlen(text) : 0)) return;
  std::string copy = text ? text : "";
  hub.event([copy = std::move(copy)](channelHub& hub) { hub.deliverMessage(true, copy); });
}

void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto& hub = sharedData<channelHub>::from(data);
  gsize size = 0;
  auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (!raw) size = 0;
  if (!hub.admit(size)) return;
  std::string copy(raw ? raw : "", size);
  hub.event([copy = std::move(copy)](channelHub& hub) { hub.deliverMessage(false, copy); });
}

}  // namespace

void handleDataChannel(GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
  auto self = sharedData<peerHub>::from(data).shared_from_this();
  gcharPtr label;
  g_object_get(raw, "label", label.receive(), nullptr);
  const std::string name = label ? label.get() : "";
  auto hub = std::make_shared<channelHub>(self, newRef(raw), name);
  auto channel = std::make_shared<gstChannel>(hub, name);
  {
    mutexLock lock(hub->mu);
    hub->handlers = {
        connectShared(raw, "on-open", G_CALLBACK(onChannelOpen), hub),
        connectShared(raw, "on-close", G_CALLBACK(onChannelClose), hub),
        connectShared(raw, "on-message-string", G_CALLBACK(onChannelString), hub),
        connectShared(raw, "on-message-data", G_CALLBACK(onChannelData), hub),
    };
  }
  if (!self->adopt(channel)) {
    (void)hub->unhook();
    return;
  }
  // Channels a browser opens arrive here already open and never fire on-open, so the
  // open is delivered from the ready state once the callback has seen the channel.
  self->dispatch([self, channel, hub] {
    self->dataChannelFn(channel);
    {
      mutexLock lock(hub->mu);
      hub->settled = true;
    }
    hub->announced = true;
    auto early = std::move(hub->early);
    hub->deliverOpen();
    for (auto& step : early) step();
    if (hub->state() == channelState::closed) hub->deliverClose();
  });
}

closingChannels closeChannels(const std::vector<std::shared_ptr<gstChannel>>& channels, bool answering) {
  closingChannels closing;
  for (const auto& channel : channels) {
    const bool lost = channel->hub().lost;
    auto held = channel->hub().unhook();
    if (!held) continue;
    GstWebRTCDataChannelState state = channelReadyState(held.get());
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || state == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) {
      gst_webrtc_data_channel_close(held.get());
      if (answering && !lost) closing.awaited.push_back(held.get());
    }
    closing.held.push_back(std::move(held));
  }
  return closing;
}

void waitClosed(const closingChannels& channels, std::chrono::steady_clock::time_point deadline) {
  for (auto* channel : channels.awaited) {
    while (channelReadyState(channel) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

}  // namespace oxae
