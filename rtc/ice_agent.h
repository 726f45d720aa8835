#pragma once
// ICE on webrtcbin: tuning its libnice agent, the pair it selected, and where a
// remote candidate belongs.

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "rtc/gst_handles.h"
#include "rtc/peer_connection.h"

namespace oxae {

// Turns off what costs time or reaches beyond the peer (UPnP), turns on keep-alive
// checks, and adds the local addresses OXAE_RTC_LOCAL_ADDRESS names.
void tuneICEAgent(GstElement* webrtc);

// The pair ICE selected on the transport carrying the data channels; none before.
std::optional<candidatePair> selectedPair(GstElement* webrtc);

// The media line a remote candidate belongs to: its index when given, otherwise the
// line of the remote description whose mid matches.
result<guint> mediaIndex(GstElement* webrtc, const iceCandidate& candidate);

// The a=candidate lines in an SDP.
std::size_t countCandidates(const std::string& sdp);

}  // namespace oxae
