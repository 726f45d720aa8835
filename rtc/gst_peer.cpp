// The peer connection over GStreamer's webrtcbin. Everything webrtcbin calls back on
// its own threads only records state and hands a task to the peer's executor.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "rtc/ice_urls.h"
#include "rtc/inbound_budget.h"
#include "rtc/peer_connection.h"
#include "rtc/serial_executor.h"

namespace oxae {

const char* stateName(connectionState state) {
  switch (state) {
    case connectionState::fresh: return "new";
    case connectionState::connecting: return "connecting";
    case connectionState::connected: return "connected";
    case connectionState::disconnected: return "disconnected";
    case connectionState::failed: return "failed";
    case connectionState::closed: return "closed";
  }
  return "unknown";
}

const char* stateName(channelState state) {
  switch (state) {
    case channelState::connecting: return "connecting";
    case channelState::open: return "open";
    case channelState::closing: return "closing";
    case channelState::closed: return "closed";
  }
  return "unknown";
}

namespace {

constexpr auto promiseLimit = std::chrono::seconds(10);
// How long close waits for the remote side to acknowledge its channels closing.
constexpr auto closeLimit = std::chrono::milliseconds(1000);
// The remote side's channels close only once our answer to its own stream reset has
// left; that answer is still on its way through the pipeline's threads when our
// channels read closed, so close waits until nothing has gone out for this long.
constexpr auto closeQuiet = std::chrono::milliseconds(100);

struct gobjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using gobjectPtr = std::unique_ptr<T, gobjectUnref>;

struct gerrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using gerrorPtr = std::unique_ptr<GError, gerrorFree>;

struct gfreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using gcharPtr = std::unique_ptr<gchar, gfreeDeleter>;

struct descriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using descriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, descriptionFree>;

struct promiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using promisePtr = std::unique_ptr<GstPromise, promiseUnref>;

// Signal handlers keep what they reach alive through a heap shared_ptr that GLib
// frees when the handler is disconnected or the object goes away.
template <class T>
gulong connectShared(gpointer instance, const char* name, GCallback callback, const std::shared_ptr<T>& target) {
  return g_signal_connect_data(
      instance, name, callback, new std::shared_ptr<T>(target),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); }, GConnectFlags(0));
}

template <class T>
T& fromData(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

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

channelState fromGst(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return channelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return channelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return channelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return channelState::closed;
    default: return channelState::connecting;
  }
}

// Waits for a promise's reply from one of our threads. The change function only
// raises a signal: webrtcbin's thread never waits on our behalf.
class promiseWaiter {
 public:
  promiseWaiter() : done_(std::make_shared<signal>()) {
    promise_.reset(gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) { fromData<signal>(data).raise(); }, new std::shared_ptr<signal>(done_),
        [](gpointer data) { delete static_cast<std::shared_ptr<signal>*>(data); }));
  }

  GstPromise* get() { return promise_.get(); }

  // The reply, or an error when none came in time, the context ended, the peer was
  // closed, or it failed.
  result<const GstStructure*> wait(const char* what, const contextPtr& ctx, signal& closing,
                                   std::chrono::steady_clock::time_point deadline) {
    signal::callbackId hook = 0;
    if (ctx) hook = ctx->onCancel([done = done_] { done->raise(); });
    signal::callbackId closeHook = closing.onRaise([done = done_] { done->raise(); });
    done_->waitUntil(deadline);
    if (ctx && hook) ctx->forget(hook);
    if (closeHook) closing.forget(closeHook);
    if (ctx && ctx->done()) {
      gst_promise_interrupt(promise_.get());
      return std::unexpected(*ctx->err());
    }
    if (closing.raised()) {
      gst_promise_interrupt(promise_.get());
      return fail("peer connection closed");
    }
    if (!done_->raised()) {
      gst_promise_interrupt(promise_.get());
      return fail(std::string(what) + ": no reply in time");
    }
    // Already settled, so this returns at once.
    if (gst_promise_wait(promise_.get()) != GST_PROMISE_RESULT_REPLIED) {
      return fail(std::string(what) + ": interrupted");
    }
    const GstStructure* reply = gst_promise_get_reply(promise_.get());
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* raw = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
      gerrorPtr failure(raw);
      return fail(std::string(what) + ": " + (failure ? failure->message : "failed"));
    }
    return reply;
  }

 private:
  std::shared_ptr<signal> done_;
  promisePtr promise_;
};

class gstChannel;

// What webrtcbin's callbacks reach: state and callbacks of one peer, never the
// pipeline itself, so dropping the last reference on a library thread is harmless.
struct peerHub : std::enable_shared_from_this<peerHub> {
  std::mutex mu;
  bool closed = false;
  std::function<void(std::function<void()>)> post;
  std::function<void(dataChannelPtr)> dataChannelFn;
  std::function<void(connectionState)> stateFn;
  std::vector<std::shared_ptr<gstChannel>> channels;

  std::atomic<connectionState> current{connectionState::fresh};
  std::shared_ptr<signal> gathered = std::make_shared<signal>();
  // Raised by close: ends every wait on the library at once.
  signal closing;

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Hands a task to the executor; it is skipped if the peer closes first.
  void dispatch(std::function<void()> task) {
    std::function<void(std::function<void()>)> to;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      to = post;
    }
    to([self = shared_from_this(), task = std::move(task)] {
      if (!self->isClosed()) task();
    });
  }

  void reportState(connectionState state) {
    {
      // Teardown may still stir the library: a closed peer stays closed.
      std::lock_guard lock(mu);
      if (closed || current.exchange(state) == state) return;
    }
    dispatch([self = shared_from_this(), state] {
      std::function<void(connectionState)> fn;
      {
        std::lock_guard lock(self->mu);
        fn = self->stateFn;
      }
      if (fn) fn(state);
    });
  }
};

// One data channel's callbacks and the executor-side delivery bookkeeping.
struct channelHub : std::enable_shared_from_this<channelHub> {
  channelHub(std::shared_ptr<peerHub> owner, GstWebRTCDataChannel* raw, std::string name)
      : peer(std::move(owner)), label(std::move(name)), channel(raw) {}

  std::shared_ptr<peerHub> peer;
  const std::string label;
  // The SCTP association under the channel failed: webrtcbin still calls it open,
  // but nothing will ever pass again.
  std::atomic<bool> lost{false};

  std::mutex mu;
  GstWebRTCDataChannel* channel;  // owned reference; none once the peer closed
  std::vector<gulong> handlers;
  std::function<void()> openFn;
  std::function<void(bool, std::string_view)> messageFn;
  std::function<void()> closeFn;
  // Incoming messages on their way to messageFn.
  inboundBudget inbound;
  // The data-channel callback has run: a channel still without a message callback
  // then has no reader, and what arrives on it is dropped uncopied.
  bool settled = false;

  // Touched only on the executor.
  bool announced = false;
  bool openDelivered = false;
  bool closeDelivered = false;
  std::vector<std::function<void()>> early;

  gobjectPtr<GstWebRTCDataChannel> ref() {
    std::lock_guard lock(mu);
    if (!channel) return nullptr;
    return gobjectPtr<GstWebRTCDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
  }

  channelState state() {
    auto ch = ref();
    if (!ch || lost) return channelState::closed;
    GstWebRTCDataChannelState raw = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch.get(), "ready-state", &raw, nullptr);
    return fromGst(raw);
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
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = openFn;
    }
    if (fn) fn();
  }

  void deliverClose() {
    if (closeDelivered) return;
    closeDelivered = true;
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = closeFn;
    }
    if (fn) fn();
  }

  // On a library thread, before copying a message: whether it may wait for delivery.
  bool admit(std::size_t size) {
    {
      std::lock_guard lock(mu);
      if (!channel || (settled && !messageFn)) return false;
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
    std::function<void(bool, std::string_view)> fn;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu);
      fn = messageFn;
      dropped = inbound.settle(data.size());
    }
    if (dropped > 0) {
      logLine("data channel " + label + ": " + std::to_string(dropped) + " incoming messages dropped");
    }
    if (fn) fn(text, data);
  }

  // Called by the peer's close: no callback of this channel runs afterwards.
  GstWebRTCDataChannel* detach() {
    std::function<void()> open, close;
    std::function<void(bool, std::string_view)> message;
    std::lock_guard lock(mu);
    // The callbacks are destroyed after the lock is released: they may hold the
    // last reference to something whose destructor comes back here.
    open.swap(openFn);
    message.swap(messageFn);
    close.swap(closeFn);
    GstWebRTCDataChannel* taken = std::exchange(channel, nullptr);
    if (taken) {
      for (gulong id : handlers) g_signal_handler_disconnect(taken, id);
    }
    handlers.clear();
    return taken;
  }
};

class gstChannel final : public dataChannel {
 public:
  gstChannel(std::shared_ptr<channelHub> hub, std::string label) : hub_(std::move(hub)), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  channelState readyState() const override { return hub_->state(); }

  std::uint64_t bufferedAmount() const override {
    auto ch = hub_->ref();
    if (!ch) return 0;
    guint64 amount = 0;
    g_object_get(ch.get(), "buffered-amount", &amount, nullptr);
    return amount;
  }

  // Each setter swaps, so the replaced callback is destroyed outside the lock.
  void onOpen(std::function<void()> fn) override {
    std::lock_guard lock(hub_->mu);
    if (hub_->channel) hub_->openFn.swap(fn);
  }
  void onMessage(std::function<void(bool, std::string_view)> fn) override {
    std::lock_guard lock(hub_->mu);
    if (hub_->channel) hub_->messageFn.swap(fn);
  }
  void onClose(std::function<void()> fn) override {
    std::lock_guard lock(hub_->mu);
    if (hub_->channel) hub_->closeFn.swap(fn);
  }

  status sendText(std::string_view text) override {
    if (text.find('\0') != std::string_view::npos) return fail("data channel: text holds a NUL byte");
    auto ch = openChannel();
    if (!ch) return std::unexpected(ch.error());
    std::string copy(text);
    GError* raw = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch->get(), copy.c_str(), &raw)) {
      gerrorPtr failure(raw);
      return fail(std::string("data channel: ") + (failure ? failure->message : "send failed"));
    }
    return {};
  }

  status sendBinary(std::span<const std::uint8_t> data) override {
    auto ch = openChannel();
    if (!ch) return std::unexpected(ch.error());
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* raw = nullptr;
    gboolean sent = gst_webrtc_data_channel_send_data_full(ch->get(), bytes, &raw);
    g_bytes_unref(bytes);
    if (!sent) {
      gerrorPtr failure(raw);
      return fail(std::string("data channel: ") + (failure ? failure->message : "send failed"));
    }
    return {};
  }

  void close() override {
    auto ch = hub_->ref();
    if (ch) gst_webrtc_data_channel_close(ch.get());
  }

  channelHub& hub() { return *hub_; }

  void loseAssociation() {
    if (hub_->lost.exchange(true)) return;
    hub_->event([](channelHub& hub) { hub.deliverClose(); });
  }

 private:
  result<gobjectPtr<GstWebRTCDataChannel>> openChannel() {
    auto ch = hub_->ref();
    if (!ch || hub_->lost) return fail("data channel: closed");
    GstWebRTCDataChannelState raw = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch.get(), "ready-state", &raw, nullptr);
    if (raw != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return fail("data channel: not open");
    return ch;
  }

  std::shared_ptr<channelHub> hub_;
  std::string label_;
};

// --- webrtcbin callbacks (library threads) ---

void onChannelOpen(GstWebRTCDataChannel*, gpointer data) {
  fromData<channelHub>(data).event([](channelHub& hub) { hub.deliverOpen(); });
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
  fromData<channelHub>(data).event([](channelHub& hub) { hub.deliverClose(); });
}

// A message is copied for the executor only when someone reads the channel and its
// queue has room; otherwise it is dropped here, on the library's thread.
void onChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto& hub = fromData<channelHub>(data);
  if (!hub.admit(text ? std::strlen(text) : 0)) return;
  std::string copy = text ? text : "";
  hub.event([copy = std::move(copy)](channelHub& hub) { hub.deliverMessage(true, copy); });
}

void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto& hub = fromData<channelHub>(data);
  gsize size = 0;
  auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (!raw) size = 0;
  if (!hub.admit(size)) return;
  std::string copy(raw ? raw : "", size);
  hub.event([copy = std::move(copy)](channelHub& hub) { hub.deliverMessage(false, copy); });
}

void handleDataChannel(GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
  auto& peer = fromData<peerHub>(data);
  auto self = peer.shared_from_this();
  gchar* rawLabel = nullptr;
  g_object_get(raw, "label", &rawLabel, nullptr);
  gcharPtr label(rawLabel);
  const std::string name = label ? label.get() : "";
  auto hub = std::make_shared<channelHub>(self, GST_WEBRTC_DATA_CHANNEL(g_object_ref(raw)), name);
  auto channel = std::make_shared<gstChannel>(hub, name);
  {
    std::lock_guard lock(hub->mu);
    hub->handlers = {
        connectShared(raw, "on-open", G_CALLBACK(onChannelOpen), hub),
        connectShared(raw, "on-close", G_CALLBACK(onChannelClose), hub),
        connectShared(raw, "on-message-string", G_CALLBACK(onChannelString), hub),
        connectShared(raw, "on-message-data", G_CALLBACK(onChannelData), hub),
    };
  }
  {
    std::lock_guard lock(peer.mu);
    if (peer.closed) {
      GstWebRTCDataChannel* taken = hub->detach();
      if (taken) g_object_unref(taken);
      return;
    }
    peer.channels.push_back(channel);
  }
  // Channels a browser opens arrive here already open and never fire on-open, so the
  // open is delivered from the ready state once the callback has seen the channel.
  self->dispatch([self, channel] {
    std::function<void(dataChannelPtr)> fn;
    {
      std::lock_guard lock(self->mu);
      fn = self->dataChannelFn;
    }
    if (fn) fn(channel);
    auto& hub = channel->hub();
    {
      std::lock_guard lock(hub.mu);
      hub.settled = true;
    }
    hub.announced = true;
    auto early = std::move(hub.early);
    hub.deliverOpen();
    for (auto& step : early) step();
    if (hub.state() == channelState::closed) hub.deliverClose();
  });
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &raw, nullptr);
  fromData<peerHub>(data).reportState(fromGst(raw));
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState raw = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &raw, nullptr);
  if (raw == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) fromData<peerHub>(data).gathered->raise();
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
  std::vector<std::shared_ptr<gstChannel>> channels;
  {
    std::lock_guard lock(peer.mu);
    channels = peer.channels;
  }
  for (auto& channel : channels) channel->loseAssociation();
}

// Nobody pops this bus, so every message is dropped here after a look. Dropping
// hands the message to us: each one holds its source element, so one not unreffed
// keeps the whole pipeline alive, ICE thread and sockets included.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) onBusError(message, fromData<peerHub>(data));
  gst_message_unref(message);
  return GST_BUS_DROP;
}

std::size_t countCandidates(const std::string& sdp) {
  std::size_t count = 0;
  for (std::size_t at = sdp.find("a=candidate:"); at != std::string::npos; at = sdp.find("a=candidate:", at + 1)) {
    ++count;
  }
  return count;
}

void tuneICEAgent(GstElement* webrtc) {
  GstWebRTCICE* rawICE = nullptr;
  g_object_get(webrtc, "ice-agent", &rawICE, nullptr);
  gobjectPtr<GstWebRTCICE> ice(rawICE);
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) return;
  NiceAgent* rawAgent = nullptr;
  g_object_get(ice.get(), "agent", &rawAgent, nullptr);
  gobjectPtr<NiceAgent> agent(rawAgent);
  if (!agent) return;
  GObjectClass* agentClass = G_OBJECT_GET_CLASS(agent.get());
  // UPnP costs ~200 ms per peer and talks SSDP to the whole LAN.
  if (g_object_class_find_property(agentClass, "upnp")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
  // Without keep-alive checks a vanished peer is noticed late, if at all.
  if (g_object_class_find_property(agentClass, "keepalive-conncheck")) {
    g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
  }
  // libnice skips loopback interfaces unless told to use an address: tests that run
  // inside a namespace holding only lo set this.
  if (const char* wanted = std::getenv("OXAE_RTC_LOCAL_ADDRESS"); wanted && *wanted) {
    std::string list = wanted;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string one = list.substr(start, end - start);
      NiceAddress address;
      nice_address_init(&address);
      if (!one.empty() && nice_address_set_from_string(&address, one.c_str())) {
        nice_agent_add_local_address(agent.get(), &address);
      }
      start = end + 1;
    }
  }
}

// Notes when the last packet left through the peer's network sinks.
class outgoingWatch {
 public:
  static std::unique_ptr<outgoingWatch> attach(GstElement* webrtc) {
    auto watch = std::unique_ptr<outgoingWatch>(new outgoingWatch());
    watch->touch();
    GstIterator* raw = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
      switch (gst_iterator_next(raw, &item)) {
        case GST_ITERATOR_OK: {
          auto* element = GST_ELEMENT(g_value_get_object(&item));
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "nicesink") {
            if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
              gulong id = gst_pad_add_probe(pad,
                  GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onOutgoing,
                  new stampPtr(watch->stamp_), [](gpointer data) { delete static_cast<stampPtr*>(data); });
              watch->probes_.emplace_back(pad, id);
            }
          }
          g_value_reset(&item);
          break;
        }
        case GST_ITERATOR_RESYNC: gst_iterator_resync(raw); break;
        default: done = true; break;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(raw);
    if (watch->probes_.empty()) return nullptr;
    return watch;
  }

  ~outgoingWatch() {
    for (auto& [pad, id] : probes_) {
      gst_pad_remove_probe(pad, id);
      gst_object_unref(pad);
    }
  }

  void waitQuiet(std::chrono::steady_clock::duration quiet, std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || now - last() >= quiet) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // Shared with the probes: one still running after removal keeps it alive.
  using stampPtr = std::shared_ptr<std::atomic<std::int64_t>>;

  outgoingWatch() : stamp_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

  void touch() { stamp_->store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::chrono::steady_clock::time_point last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stamp_->load()));
  }

  static GstPadProbeReturn onOutgoing(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<stampPtr*>(data))->store(std::chrono::steady_clock::now().time_since_epoch().count());
    return GST_PAD_PROBE_OK;
  }

  stampPtr stamp_;
  std::vector<std::pair<GstPad*, gulong>> probes_;
};

class gstPeer final : public peerConnection {
 public:
  explicit gstPeer(const rtcConfiguration& config) : hub_(std::make_shared<peerHub>()) {
    relayOnly_ = config.iceTransportPolicy == "relay";
    if (config.post) {
      hub_->post = config.post;
    } else {
      executor_ = std::make_shared<serialExecutor>();
      hub_->post = [weak = std::weak_ptr<serialExecutor>(executor_)](std::function<void()> task) {
        if (auto executor = weak.lock()) executor->post(std::move(task));
      };
    }
  }

  ~gstPeer() override { close(); }

  status start(const rtcConfiguration& config) {
    pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) return fail("webrtcbin is not available");
    gst_bin_add(GST_BIN(pipeline_), webrtc);
    webrtc_ = GST_ELEMENT(gst_object_ref(webrtc));

    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_object_set(webrtc_, "ice-transport-policy",
                 relayOnly_ ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
    // One STUN server only; every TURN URL goes through add-turn-server.
    auto servers = webrtcbinICEServers(config.iceServers);
    if (!servers.stunServer.empty()) g_object_set(webrtc_, "stun-server", servers.stunServer.c_str(), nullptr);
    for (const auto& turn : servers.turnServers) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    }
    tuneICEAgent(webrtc_);

    handlers_ = {
        connectShared(webrtc_, "on-data-channel", G_CALLBACK(handleDataChannel), hub_),
        connectShared(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), hub_),
        connectShared(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), hub_),
    };
    gobjectPtr<GstBus> bus(gst_element_get_bus(pipeline_));
    gst_bus_set_sync_handler(bus.get(), onBusMessage, new std::shared_ptr<peerHub>(hub_),
                             [](gpointer data) { delete static_cast<std::shared_ptr<peerHub>*>(data); });

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail("webrtcbin did not start");
    }
    return {};
  }

  void onDataChannel(std::function<void(dataChannelPtr)> fn) override {
    std::lock_guard lock(hub_->mu);
    if (!hub_->closed) hub_->dataChannelFn.swap(fn);
  }

  void onStateChange(std::function<void(connectionState)> fn) override {
    std::lock_guard lock(hub_->mu);
    if (!hub_->closed) hub_->stateFn.swap(fn);
  }

  connectionState state() const override { return hub_->current.load(); }

  status setRemoteOffer(const contextPtr& ctx, const std::string& sdp) override {
    auto webrtc = element();
    if (!webrtc) return fail("peer connection closed");
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
      if (message) gst_sdp_message_free(message);
      return fail("remote offer: not a valid SDP");
    }
    // The parser is lenient: text without any media section still "parses".
    if (gst_sdp_message_medias_len(message) == 0) {
      gst_sdp_message_free(message);
      return fail("remote offer: no media section");
    }
    descriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));
    promiseWaiter waiter;
    g_signal_emit_by_name(webrtc.get(), "set-remote-description", offer.get(), waiter.get());
    auto reply = waiter.wait("remote offer", ctx, hub_->closing, std::chrono::steady_clock::now() + promiseLimit);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  result<std::string> createAnswer(const contextPtr& ctx, std::chrono::milliseconds gatherLimit) override {
    auto webrtc = element();
    if (!webrtc) return fail("peer connection closed");

    promiseWaiter created;
    g_signal_emit_by_name(webrtc.get(), "create-answer", nullptr, created.get());
    auto reply = created.wait("create answer", ctx, hub_->closing, std::chrono::steady_clock::now() + promiseLimit);
    if (!reply) return std::unexpected(reply.error());
    GstWebRTCSessionDescription* rawAnswer = nullptr;
    if (!*reply || !gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &rawAnswer, nullptr) ||
        !rawAnswer) {
      return fail("create answer: no answer");
    }
    descriptionPtr answer(rawAnswer);

    promiseWaiter applied;
    g_signal_emit_by_name(webrtc.get(), "set-local-description", answer.get(), applied.get());
    auto set = applied.wait("local description", ctx, hub_->closing, std::chrono::steady_clock::now() + promiseLimit);
    if (!set) return std::unexpected(set.error());

    // The first of: gathering complete, the limit, the context's end.
    auto gathered = hub_->gathered;
    signal::callbackId hook = 0;
    if (ctx) hook = ctx->onCancel([gathered] { gathered->raise(); });
    gathered->waitFor(gatherLimit);
    if (ctx && hook) ctx->forget(hook);
    if (ctx && ctx->done()) return std::unexpected(*ctx->err());
    if (hub_->isClosed()) return fail("peer connection closed");

    GstWebRTCSessionDescription* rawLocal = nullptr;
    g_object_get(webrtc.get(), "local-description", &rawLocal, nullptr);
    if (!rawLocal) return fail("create answer: no local description");
    descriptionPtr local(rawLocal);
    gcharPtr text(gst_sdp_message_as_text(local->sdp));
    if (!text) return fail("create answer: unreadable local description");
    std::string sdp = text.get();
    if (relayOnly_ && countCandidates(sdp) == 0) return fail("create answer: no relay candidate gathered");
    return sdp;
  }

  status addRemoteCandidate(const iceCandidate& candidate) override {
    auto webrtc = element();
    if (!webrtc) return fail("peer connection closed");
    const std::string& line = candidate.candidate;
    // An empty candidate only marks the end of the remote side's gathering.
    if (line.empty()) return {};
    if (line.find_first_of("\r\n") != std::string::npos ||
        !(line.starts_with("candidate:") || line.starts_with("a=candidate:"))) {
      return fail("remote candidate: malformed");
    }
    auto index = mediaIndex(webrtc.get(), candidate);
    if (!index) return std::unexpected(index.error());
    g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", *index, line.c_str());
    return {};
  }

  std::optional<candidatePair> selectedPair() const override {
    auto webrtc = element();
    if (!webrtc) return std::nullopt;
    GstWebRTCSCTPTransport* rawSCTP = nullptr;
    g_object_get(webrtc.get(), "sctp-transport", &rawSCTP, nullptr);
    gobjectPtr<GstWebRTCSCTPTransport> sctp(rawSCTP);
    if (!sctp) return std::nullopt;
    GstWebRTCDTLSTransport* rawDTLS = nullptr;
    g_object_get(sctp.get(), "transport", &rawDTLS, nullptr);
    gobjectPtr<GstWebRTCDTLSTransport> dtls(rawDTLS);
    if (!dtls) return std::nullopt;
    GstWebRTCICETransport* rawTransport = nullptr;
    g_object_get(dtls.get(), "transport", &rawTransport, nullptr);
    gobjectPtr<GstWebRTCICETransport> transport(rawTransport);
    if (!transport || !GST_IS_WEBRTC_NICE_TRANSPORT(transport.get())) return std::nullopt;
    GstWebRTCNiceStream* stream = GST_WEBRTC_NICE_TRANSPORT(transport.get())->stream;
    GstWebRTCICE* rawICE = nullptr;
    g_object_get(webrtc.get(), "ice-agent", &rawICE, nullptr);
    gobjectPtr<GstWebRTCICE> ice(rawICE);
    if (!ice || !stream) return std::nullopt;

    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    if (!gst_webrtc_ice_get_selected_pair(ice.get(), GST_WEBRTC_ICE_STREAM(stream), &local, &remote)) {
      return std::nullopt;
    }
    candidatePair pair;
    if (local && local->type) pair.localType = local->type;
    if (remote && remote->type) pair.remoteType = remote->type;
    if (local) gst_webrtc_ice_candidate_stats_free(local);
    if (remote) gst_webrtc_ice_candidate_stats_free(remote);
    if (pair.localType.empty() || pair.remoteType.empty()) return std::nullopt;
    return pair;
  }

  void close() override {
    std::vector<std::shared_ptr<gstChannel>> channels;
    std::function<void(dataChannelPtr)> dataChannelFn;
    std::function<void(connectionState)> stateFn;
    connectionState before = connectionState::closed;
    {
      std::lock_guard lock(hub_->mu);
      if (hub_->closed) return;
      hub_->closed = true;
      before = hub_->current.exchange(connectionState::closed);
      dataChannelFn.swap(hub_->dataChannelFn);
      stateFn.swap(hub_->stateFn);
      channels.swap(hub_->channels);
    }
    hub_->gathered->raise();
    hub_->closing.raise();

    GstElement* webrtc = nullptr;
    GstElement* pipeline = nullptr;
    std::vector<gulong> handlers;
    {
      std::lock_guard lock(mu_);
      webrtc = std::exchange(webrtc_, nullptr);
      pipeline = std::exchange(pipeline_, nullptr);
      handlers.swap(handlers_);
    }

    // Channels first: the remote side then sees its channels close at once, instead
    // of waiting for ICE to notice the peer is gone. Only a connected remote side
    // whose association still stands can answer; for the rest there is no waiting.
    const bool answering = webrtc && before == connectionState::connected;
    std::unique_ptr<outgoingWatch> watch;
    if (answering && !channels.empty()) watch = outgoingWatch::attach(webrtc);
    std::vector<GstWebRTCDataChannel*> released, awaited;
    for (auto& channel : channels) {
      const bool lost = channel->hub().lost;
      GstWebRTCDataChannel* raw = channel->hub().detach();
      if (!raw) continue;
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(raw, "ready-state", &state, nullptr);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || state == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) {
        gst_webrtc_data_channel_close(raw);
        if (answering && !lost) awaited.push_back(raw);
      }
      released.push_back(raw);
    }
    // The close goes out through webrtcbin's own thread; tearing the pipeline down
    // before it has would leave the remote side waiting for ICE to give up.
    auto deadline = std::chrono::steady_clock::now() + closeLimit;
    for (auto* raw : awaited) {
      for (;;) {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(raw, "ready-state", &state, nullptr);
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (watch && !awaited.empty()) watch->waitQuiet(closeQuiet, deadline);
    watch.reset();
    if (webrtc) {
      for (gulong id : handlers) g_signal_handler_disconnect(webrtc, id);
    }
    if (pipeline) {
      gobjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    for (auto* raw : released) g_object_unref(raw);
    if (webrtc) gst_object_unref(webrtc);
    if (pipeline) gst_object_unref(pipeline);
    executor_.reset();
  }

 private:
  gobjectPtr<GstElement> element() const {
    std::lock_guard lock(mu_);
    if (!webrtc_) return nullptr;
    return gobjectPtr<GstElement>(GST_ELEMENT(gst_object_ref(webrtc_)));
  }

  // The media line a candidate belongs to: its index when given, otherwise the line
  // of the remote description whose mid matches.
  result<guint> mediaIndex(GstElement* webrtc, const iceCandidate& candidate) const {
    GstWebRTCSessionDescription* rawRemote = nullptr;
    g_object_get(webrtc, "remote-description", &rawRemote, nullptr);
    descriptionPtr remote(rawRemote);
    guint lines = remote ? gst_sdp_message_medias_len(remote->sdp) : 0;
    if (candidate.sdpMLineIndex) {
      int index = *candidate.sdpMLineIndex;
      if (index < 0 || (remote && static_cast<guint>(index) >= lines)) return fail("remote candidate: no such media line");
      return static_cast<guint>(index);
    }
    if (!candidate.sdpMid) return fail("remote candidate: no media line given");
    if (!remote) return fail("remote candidate: no remote description yet");
    for (guint i = 0; i < lines; ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
      if (mid && *candidate.sdpMid == mid) return i;
    }
    return fail("remote candidate: unknown media id");
  }

  std::shared_ptr<peerHub> hub_;
  std::shared_ptr<serialExecutor> executor_;
  bool relayOnly_ = false;

  mutable std::mutex mu_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> handlers_;
};

}  // namespace

status warmUpRtc() {
  static std::once_flag once;
  static status outcome;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      gerrorPtr failure(raw);
      outcome = fail(std::string("GStreamer did not start: ") + (failure ? failure->message : "unknown"));
      return;
    }
    for (const char* name : {"webrtcbin", "dtlsdec", "sctpenc", "nicesrc"}) {
      gobjectPtr<GstElementFactory> factory(gst_element_factory_find(name));
      if (!factory) {
        outcome = fail(std::string("GStreamer element missing: ") + name);
        return;
      }
    }
    // The first DTLS element makes the process-wide certificate (an RSA key): pay
    // for it now rather than on the first viewer's connection.
    GstElement* warm = gst_element_factory_make("dtlsdec", nullptr);
    if (warm) gst_object_unref(gst_object_ref_sink(warm));
  });
  return outcome;
}

result<std::shared_ptr<peerConnection>> newPeerConnection(const rtcConfiguration& configuration) {
  if (configuration.iceTransportPolicy != "all" && configuration.iceTransportPolicy != "relay") {
    return fail("unknown ICE transport policy: " + configuration.iceTransportPolicy);
  }
  if (auto ready = warmUpRtc(); !ready) return std::unexpected(ready.error());
  auto peer = std::make_shared<gstPeer>(configuration);
  if (auto started = peer->start(configuration); !started) {
    peer->close();
    return std::unexpected(started.error());
  }
  return std::shared_ptr<peerConnection>(std::move(peer));
}

}  // namespace oxae
