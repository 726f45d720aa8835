#include "rtc/ice_agent.h"

#include <gst/webrtc/nice/nice.h>
#include <nice/agent.h>

#include <chrono>
#include <cstdlib>

namespace oxae {

namespace {
constexpr std::chrono::milliseconds stunFirstWait{100};
}  // namespace

void tuneICEAgent(GstElement* webrtc) {
  gobjectRef<GstWebRTCICE> ice;
  g_object_get(webrtc, "ice-agent", ice.receive(), nullptr);
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) return;
  gobjectRef<NiceAgent> agent;
  g_object_get(ice.get(), "agent", agent.receive(), nullptr);
  if (!agent) return;
  GObjectClass* agentClass = G_OBJECT_GET_CLASS(agent.get());
  // UPnP costs ~200 ms per peer and talks SSDP to the whole LAN.
  if (g_object_class_find_property(agentClass, "upnp")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
  // A STUN or TURN server that never answers costs libnice's whole retransmission
  // schedule (about 2 s from a first wait of 200 ms) before gathering ends and the
  // answer can go out. Halving the first wait halves that; the number of tries, which
  // connectivity checks share, stays.
  if (g_object_class_find_property(agentClass, "stun-initial-timeout")) {
    g_object_set(agent.get(), "stun-initial-timeout", guint(stunFirstWait.count()), nullptr);
  }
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

std::optional<candidatePair> selectedPair(GstElement* webrtc) {
  gobjectRef<GstWebRTCSCTPTransport> sctp;
  g_object_get(webrtc, "sctp-transport", sctp.receive(), nullptr);
  if (!sctp) return std::nullopt;
  gobjectRef<GstWebRTCDTLSTransport> dtls;
  g_object_get(sctp.get(), "transport", dtls.receive(), nullptr);
  if (!dtls) return std::nullopt;
  gobjectRef<GstWebRTCICETransport> transport;
  g_object_get(dtls.get(), "transport", transport.receive(), nullptr);
  if (!transport || !GST_IS_WEBRTC_NICE_TRANSPORT(transport.get())) return std::nullopt;
  GstWebRTCNiceStream* stream = GST_WEBRTC_NICE_TRANSPORT(transport.get())->stream;
  gobjectRef<GstWebRTCICE> ice;
  g_object_get(webrtc, "ice-agent", ice.receive(), nullptr);
  if (!ice || !stream) return std::nullopt;

  candidateStatsPtr local;
  candidateStatsPtr remote;
  if (!gst_webrtc_ice_get_selected_pair(ice.get(), GST_WEBRTC_ICE_STREAM(stream), local.receive(),
                                        remote.receive())) {
    return std::nullopt;
  }
  candidatePair pair;
  if (local && local->type) pair.localType = local->type;
  if (remote && remote->type) pair.remoteType = remote->type;
  if (pair.localType.empty() || pair.remoteType.empty()) return std::nullopt;
  return pair;
}

result<guint> mediaIndex(GstElement* webrtc, const iceCandidate& candidate) {
  descriptionPtr remote;
  g_object_get(webrtc, "remote-description", remote.receive(), nullptr);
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

std::size_t countCandidates(const std::string& sdp) {
  std::size_t count = 0;
  for (std::size_t at = sdp.find("a=candidate:"); at != std::string::npos; at = sdp.find("a=candidate:", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace oxae
