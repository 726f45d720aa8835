#pragma once
// The relay's messages to the host as the signaling loop reads them: one record with
// every member any message type uses, and the ICE candidate a "candidate" carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rtc/peer_connection.h"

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

// The candidate member of a "candidate" message.
struct candidateRecord {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::string usernameFragment;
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
struct jsonRecord<candidateRecord> {
  static constexpr auto fields = std::make_tuple(
      jsonField("candidate", &candidateRecord::candidate), jsonField("sdpMid", &candidateRecord::sdpMid),
      jsonField("sdpMLineIndex", &candidateRecord::sdpMLineIndex),
      jsonField("usernameFragment", &candidateRecord::usernameFragment));
};

inline constexpr std::size_t signalingReadLimit = 100000;

// Reads one message from the relay: unknown members ignored, at most signalingReadLimit bytes.
result<signalingMessage> readSignalingMessage(std::string_view text);

// The remote candidate a "candidate" message carries; none when the member is null
// or not a candidate record.
std::optional<iceCandidate> readCandidate(const orderedJson& candidate);

}  // namespace oxae
