#define GST_USE_UNSTABLE_API
#include "tests/unit/rtc/offerer.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <cstdlib>
#include <stdexcept>

namespace oxae::testing {

struct offererState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<offeredCandidate> candidates;
  bool complete = false;
};

namespace {

// Test code may wait on promises: it runs on the test's own thread.
structurePtr waitPromise(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return structurePtr();
  const GstStructure* reply = gst_promise_get_reply(promise);
  return structurePtr(reply ? gst_structure_copy(reply) : nullptr);
}

void onOpen(GstWebRTCDataChannel*, gpointer data) { static_cast<offeredChannel*>(data)->opened(); }
void onClose(GstWebRTCDataChannel*, gpointer data) { static_cast<offeredChannel*>(data)->closed(); }
void onString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  static_cast<offeredChannel*>(data)->message(true, text ? text : "");
}
void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  static_cast<offeredChannel*>(data)->message(false, raw ? std::string(raw, size) : std::string());
}

void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* state = static_cast<offererState*>(data);
  std::lock_guard lock(state->mu);
  state->candidates.push_back({mline, candidate ? candidate : ""});
  state->cv.notify_all();
}

void onGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState raw = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &raw, nullptr);
  if (raw != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto* state = static_cast<offererState*>(data);
  std::lock_guard lock(state->mu);
  state->complete = true;
  state->cv.notify_all();
}

// A dropped message is ours to free (the sync handler's contract); kept, it would keep
// its source element alive.
GstBusSyncReply dropAll(GstBus*, GstMessage* message, gpointer) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

offeredChannel::offeredChannel(gobjectRef<GstWebRTCDataChannel> channel) : channel_(std::move(channel)) {
  gcharPtr raw;
  g_object_get(channel_.get(), "label", raw.receive(), nullptr);
  label = raw ? raw.get() : "";
  g_signal_connect(channel_.get(), "on-open", G_CALLBACK(onOpen), this);
  g_signal_connect(channel_.get(), "on-close", G_CALLBACK(onClose), this);
  g_signal_connect(channel_.get(), "on-message-string", G_CALLBACK(onString), this);
  g_signal_connect(channel_.get(), "on-message-data", G_CALLBACK(onData), this);
}

offeredChannel::~offeredChannel() { g_signal_handlers_disconnect_by_data(channel_.get(), this); }

bool offeredChannel::sendText(const std::string& text) {
  return gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), nullptr);
}

bool offeredChannel::sendBinary(const std::vector<std::uint8_t>& data) {
  bytesPtr bytes(g_bytes_new(data.data(), data.size()));
  return gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), nullptr);
}

void offeredChannel::close() { gst_webrtc_data_channel_close(channel_.get()); }

std::uint64_t offeredChannel::bufferedAmount() {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

bool offeredChannel::isOpen() {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_.get(), "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool offeredChannel::waitOpen(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

bool offeredChannel::waitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_; });
}

std::vector<received> offeredChannel::waitMessages(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
  return messages_;
}

void offeredChannel::opened() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

void offeredChannel::closed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void offeredChannel::message(bool text, std::string data) {
  std::lock_guard lock(mu_);
  messages_.push_back({text, std::move(data)});
  cv_.notify_all();
}

offerer::offerer() : state_(std::make_shared<offererState>()) {
  gst_init(nullptr, nullptr);
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc_) throw std::runtime_error("webrtcbin missing");
  // The bin takes the element's floating reference.
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  gstRef<GstWebRTCICE> ice;
  g_object_get(webrtc_, "ice-agent", ice.receive(), nullptr);
  gobjectRef<NiceAgent> agent;
  g_object_get(ice.get(), "agent", agent.receive(), nullptr);
  g_object_set(agent.get(), "upnp", FALSE, nullptr);
  if (const char* wanted = std::getenv("OXAE_RTC_LOCAL_ADDRESS"); wanted && *wanted) {
    NiceAddress address;
    nice_address_init(&address);
    if (nice_address_set_from_string(&address, wanted)) nice_agent_add_local_address(agent.get(), &address);
  }

  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), state_.get());
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGathering), state_.get());
  gstRef<GstBus> bus(gst_element_get_bus(pipeline_.get()));
  gst_bus_set_sync_handler(bus.get(), dropAll, nullptr, nullptr);
  gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
}

offerer::~offerer() { vanish(); }

void offerer::vanish() {
  if (!pipeline_) return;
  g_signal_handlers_disconnect_by_data(webrtc_, state_.get());
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  channels_.clear();
  pipeline_.reset();
  webrtc_ = nullptr;
}

std::shared_ptr<offeredChannel> offerer::createChannel(const std::string& label) {
  structurePtr options;
  if (label == "frames") {
    options.reset(
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits", G_TYPE_INT, 1, nullptr));
  } else if (label == "audio") {
    options.reset(
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits", G_TYPE_INT, 0, nullptr));
  }
  gobjectRef<GstWebRTCDataChannel> channel;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options.get(), channel.receive());
  if (!channel) throw std::runtime_error("create-data-channel failed");
  auto made = std::make_shared<offeredChannel>(std::move(channel));
  channels_.push_back(made);
  return made;
}

std::string offerer::createOffer(bool waitGathering) {
  promisePtr created(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, created.get());
  structurePtr reply = waitPromise(created.get());
  descriptionPtr offer;
  if (!reply || !gst_structure_get(reply.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, offer.receive(), nullptr)) {
    throw std::runtime_error("create-offer failed");
  }

  promisePtr applied(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "set-local-description", offer.get(), applied.get());
  gst_promise_wait(applied.get());

  if (waitGathering) candidates(std::chrono::seconds(10));

  descriptionPtr local;
  g_object_get(webrtc_, "local-description", local.receive(), nullptr);
  gcharPtr text(gst_sdp_message_as_text(local->sdp));
  return text.get();
}

bool offerer::setAnswer(const std::string& sdp) {
  sdpMessagePtr message;
  if (gst_sdp_message_new_from_text(sdp.c_str(), message.receive()) != GST_SDP_OK) return false;
  // The description takes the message.
  descriptionPtr answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message.take()));
  promisePtr applied(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer.get(), applied.get());
  structurePtr reply = waitPromise(applied.get());
  return !reply || !gst_structure_has_field(reply.get(), "error");
}

std::vector<offeredCandidate> offerer::candidates(std::chrono::milliseconds waitComplete) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, waitComplete, [&] { return state_->complete; });
  return state_->candidates;
}

}  // namespace oxae::testing
