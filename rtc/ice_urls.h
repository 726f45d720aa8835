#pragma once
// Turns the relay's ICE server list into what webrtcbin takes: one stun-server URI
// and one add-turn-server URI per TURN URL, credentials URI-escaped. Entries it
// cannot express safely are left out.

#include <string>
#include <vector>

#include "rtc/peer_connection.h"

namespace oxae {

struct webrtcbinServers {
  std::string stunServer;                // "stun://host:port", or empty
  std::vector<std::string> turnServers;  // "turn(s)://user:pass@host:port[?transport=udp|tcp]"
};

webrtcbinServers webrtcbinICEServers(const std::vector<iceServer>& servers);

// Percent-escapes every byte except A-Z a-z 0-9 - _ . ~ (upper-case hex).
std::string escapeURIComponent(const std::string& text);

}  // namespace oxae
