#pragma once
// Turns the relay's ICE server list into what webrtcbin takes: one stun-server URI
// and one add-turn-server URI per TURN URL, credentials URI-escaped. Entries it
// cannot express safely are left out.

#include <string>
#include <vector>

#include "rtc/ice_resolve.h"
#include "rtc/peer_connection.h"

namespace oxae {

struct webrtcbinServers {
  std::string stunServer;                // "stun://host:port", or empty
  std::vector<std::string> turnServers;  // "turn(s)://user:pass@host:port[?transport=udp|tcp]"
  std::vector<std::string> unresolved;   // hosts left out because they did not resolve
};

// With resolve, hosts are looked up first: a STUN server whose host does not resolve
// gives way to the next one, a TURN server is left out; STUN and plain TURN then go to
// webrtcbin by address (TURN over TLS keeps its name for the certificate).
webrtcbinServers webrtcbinICEServers(const std::vector<iceServer>& servers, const hostResolver& resolve = {});

// Every host the servers name, for resolveHosts.
std::vector<std::string> iceServerHosts(const std::vector<iceServer>& servers);

// Percent-escapes every byte except A-Z a-z 0-9 - _ . ~ (upper-case hex).
std::string escapeURIComponent(const std::string& text);

}  // namespace oxae
