// The peer connection over GStreamer's webrtcbin. Everything webrtcbin calls back on
// its own threads only records state and hands a task to the peer's executor
// (rtc/peer_hub.h, rtc/gst_channel.h).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/thread_safety.h"
#include "rtc/gst_channel.h"
#include "rtc/gst_handles.h"
#include "rtc/gst_promise.h"
#include "rtc/ice_agent.h"
#include "rtc/ice_urls.h"
#include "rtc/outgoing_watch.h"
#include "rtc/peer_connection.h"
#include "rtc/peer_hub.h"
#include "rtc/serial_executor.h"

namespace oxae {

namespace {

constexpr auto promiseLimit = std::chrono::seconds(10);
// How long the ICE servers' names may take to resolve before they are left out.
constexpr auto resolveLimit = std::chrono::milliseconds(1000);
// How long close waits for the remote side to acknowledge its channels closing.
constexpr auto closeLimit = std::chrono::milliseconds(1000);
// The remote side's channels close only once our answer to its own stream reset has
// left; that answer is still on its way through the pipeline's threads when our
// channels read closed, so close waits until nothing has gone out for this long.
constexpr auto closeQuiet = std::chrono::milliseconds(100);

std::chrono::steady_clock::time_point promiseDeadline() { return std::chrono::steady_clock::now() + promiseLimit; }

class gstPeer final : public peerConnection {
 public:
  explicit gstPeer(const rtcConfiguration& config)
      : executor_(config.post ? nullptr : std::make_shared<serialExecutor>()),
        hub_(std::make_shared<peerHub>(callbackPost(config, executor_))),
        relayOnly_(config.iceTransportPolicy == "relay") {}

  ~gstPeer() override { close(); }

  status start(const rtcConfiguration& config) {
    gstRef<GstElement> pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* made = gst_element_factory_make("webrtcbin", nullptr);
    if (!made) return fail("webrtcbin is not available");
    // The bin takes the new element's floating reference; we keep one of our own.
    gst_bin_add(GST_BIN(pipeline.get()), made);
    auto webrtc = newGstRef(made);

    g_object_set(webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_object_set(webrtc.get(), "ice-transport-policy",
                 relayOnly_ ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
    // One STUN server only; every TURN URL goes through add-turn-server. Hosts are
    // resolved here: one webrtcbin cannot resolve would hold gathering to its limit.
    const auto found = resolveHosts(iceServerHosts(config.iceServers), resolveLimit);
    auto servers = webrtcbinICEServers(config.iceServers, [&found](const std::string& host) {
      auto at = found.find(host);
      return at == found.end() ? std::nullopt : at->second;
    });
    for (const auto& host : servers.unresolved) logLine("ICE server " + host + " not resolved; left out");
    if (!servers.stunServer.empty()) g_object_set(webrtc.get(), "stun-server", servers.stunServer.c_str(), nullptr);
    for (const auto& turn : servers.turnServers) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc.get(), "add-turn-server", turn.c_str(), &added);
    }
    tuneICEAgent(webrtc.get());

    auto handlers = connectPeerEvents(pipeline.get(), webrtc.get(), hub_);
    // The peer is not shared yet, so no close() runs while this still uses it.
    GstElement* starting = pipeline.get();
    {
      mutexLock lock(mu_);
      pipeline_ = std::move(pipeline);
      webrtc_ = std::move(webrtc);
      handlers_ = std::move(handlers);
    }
    if (gst_element_set_state(starting, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail("webrtcbin did not start");
    }
    return {};
  }

  void onDataChannel(std::function<void(dataChannelPtr)> fn) override {
    hub_->dataChannelFn.set(std::move(fn));
    if (hub_->isClosed()) hub_->dataChannelFn.clear();
  }

  void onStateChange(std::function<void(connectionState)> fn) override {
    hub_->stateFn.set(std::move(fn));
    if (hub_->isClosed()) hub_->stateFn.clear();
  }

  connectionState state() const override { return hub_->current.load(); }

  status setRemoteOffer(const contextPtr& ctx, const std::string& sdp) override {
    auto webrtc = element();
    if (!webrtc) return fail("peer connection closed");
    sdpMessagePtr message;
    if (gst_sdp_message_new_from_text(sdp.c_str(), message.receive()) != GST_SDP_OK || !message) {
      return fail("remote offer: not a valid SDP");
    }
    // The parser is lenient: text without any media section still "parses".
    if (gst_sdp_message_medias_len(message.get()) == 0) return fail("remote offer: no media section");
    // The description takes the message.
    descriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message.take()));
    promiseWaiter waiter;
    g_signal_emit_by_name(webrtc.get(), "set-remote-description", offer.get(), waiter.get());
    auto reply = waiter.wait("remote offer", ctx, hub_->closing, promiseDeadline());
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  result<std::string> createAnswer(const contextPtr& ctx, std::chrono::milliseconds gatherLimit) override {
    auto webrtc = element();
    if (!webrtc) return fail("peer connection closed");

    promiseWaiter created;
    g_signal_emit_by_name(webrtc.get(), "create-answer", nullptr, created.get());
    auto reply = created.wait("create answer", ctx, hub_->closing, promiseDeadline());
    if (!reply) return std::unexpected(reply.error());
    descriptionPtr answer;
    if (!*reply || !gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, answer.receive(), nullptr) ||
        !answer) {
      return fail("create answer: no answer");
    }

    promiseWaiter applied;
    g_signal_emit_by_name(webrtc.get(), "set-local-description", answer.get(), applied.get());
    auto set = applied.wait("local description", ctx, hub_->closing, promiseDeadline());
    if (!set) return std::unexpected(set.error());

    // The first of: gathering complete, the limit, the context's end.
    auto gathered = hub_->gathered;
    signal::callbackId hook = 0;
    if (ctx) hook = ctx->onCancel([gathered] { gathered->raise(); });
    gathered->waitFor(gatherLimit);
    if (ctx && hook) ctx->forget(hook);
    if (ctx && ctx->done()) return std::unexpected(*ctx->err());
    if (hub_->isClosed()) return fail("peer connection closed");

    descriptionPtr local;
    g_object_get(webrtc.get(), "local-description", local.receive(), nullptr);
    if (!local) return fail("create answer: no local description");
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
    return oxae::selectedPair(webrtc.get());
  }

  void close() override {
    auto closed = hub_->markClosed();
    if (!closed) return;

    gstRef<GstElement> webrtc;
    gstRef<GstElement> pipeline;
    std::vector<gulong> handlers;
    {
      mutexLock lock(mu_);
      webrtc = std::move(webrtc_);
      pipeline = std::move(pipeline_);
      handlers.swap(handlers_);
    }

    // Channels first: the remote side then sees its channels close at once, instead
    // of waiting for ICE to notice the peer is gone. Only a connected remote side
    // whose association still stands can answer; for the rest there is no waiting.
    const bool answering = webrtc && closed->before == connectionState::connected;
    std::unique_ptr<outgoingWatch> watch;
    if (answering && !closed->channels.empty()) watch = outgoingWatch::attach(webrtc.get());
    auto channels = closeChannels(closed->channels, answering);
    // The close goes out through webrtcbin's own thread; tearing the pipeline down
    // before it has would leave the remote side waiting for ICE to give up.
    auto deadline = std::chrono::steady_clock::now() + closeLimit;
    waitClosed(channels, deadline);
    if (watch && !channels.awaited.empty()) watch->waitQuiet(closeQuiet, deadline);
    watch.reset();
    if (webrtc) {
      for (gulong id : handlers) g_signal_handler_disconnect(webrtc.get(), id);
    }
    if (pipeline) {
      gstRef<GstBus> bus(gst_element_get_bus(pipeline.get()));
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
      gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    // Released in this order: the channels, webrtcbin, the pipeline.
    channels = {};
    webrtc.reset();
    pipeline.reset();
    executor_.reset();
  }

 private:
  // Where the hub hands callbacks: the caller's strand, or an executor of our own.
  static peerHub::poster callbackPost(const rtcConfiguration& config, const std::shared_ptr<serialExecutor>& executor) {
    if (config.post) return config.post;
    return [weak = std::weak_ptr<serialExecutor>(executor)](std::function<void()> task) {
      if (auto executor = weak.lock()) executor->post(std::move(task));
    };
  }

  gstRef<GstElement> element() const {
    mutexLock lock(mu_);
    return newGstRef(webrtc_.get());
  }

  std::shared_ptr<serialExecutor> executor_;
  std::shared_ptr<peerHub> hub_;
  const bool relayOnly_;

  mutable mutex mu_;
  gstRef<GstElement> pipeline_ GUARDED_BY(mu_);
  gstRef<GstElement> webrtc_ GUARDED_BY(mu_);
  std::vector<gulong> handlers_ GUARDED_BY(mu_);
};

}  // namespace

status warmUpRtc() {
  static std::once_flag once;
  static status outcome;
  std::call_once(once, [] {
    gerrorPtr failure;
    if (!gst_init_check(nullptr, nullptr, failure.receive())) {
      outcome = fail(std::string("GStreamer did not start: ") + (failure ? failure->message : "unknown"));
      return;
    }
    for (const char* name : {"webrtcbin", "dtlsdec", "sctpenc", "nicesrc"}) {
      gstRef<GstElementFactory> factory(gst_element_factory_find(name));
      if (!factory) {
        outcome = fail(std::string("GStreamer element missing: ") + name);
        return;
      }
    }
    // The first DTLS element makes the process-wide certificate (an RSA key): pay
    // for it now rather than on the first viewer's connection.
    if (GstElement* made = gst_element_factory_make("dtlsdec", nullptr)) {
      gstRef<GstElement> warm(GST_ELEMENT(gst_object_ref_sink(made)));
    }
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
