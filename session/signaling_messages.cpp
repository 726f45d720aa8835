/*
 * Decodes relay messages leniently, capped at signalingReadLimit bytes, and turns the candidate
 * member of a message into an iceCandidate.
 */
#include "session/signaling_messages.h"

namespace oxae {

result<signalingMessage> readSignalingMessage(std::string_view text) {
  return decodeJSON<signalingMessage>(text, signalingReadLimit, jsonMode::lenient);
}

std::optional<iceCandidate> readCandidate(const orderedJson& candidate) {
  if (candidate.is_null()) return std::nullopt;
  candidateRecord decoded;
  if (!decodeValue(candidate, decoded, jsonMode::lenient)) return std::nullopt;
  // sdpMid and sdpMLineIndex stay optional; a missing candidate string or fragment arrives empty.
  return iceCandidate{std::move(decoded.candidate), std::move(decoded.sdpMid), decoded.sdpMLineIndex,
                      std::move(decoded.usernameFragment)};
}

}  // namespace oxae
