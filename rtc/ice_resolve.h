#pragma once
// Names of ICE servers resolved before webrtcbin sees them. webrtcbin resolves a STUN
// host itself and, when that fails, never finishes gathering, so every answer would
// wait out the whole gathering limit on a PC without DNS. Resolving here, bounded,
// lets a server that cannot be reached be left out at once.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oxae {

// A host's address as text (IPv4 preferred; IPv6 in brackets), or none.
using hostResolver = std::function<std::optional<std::string>(const std::string& host)>;

// Resolves every host at once and waits at most bound for all of them; a host not
// resolved by then counts as unresolvable. Literal addresses are returned as they are.
std::map<std::string, std::optional<std::string>> resolveHosts(const std::vector<std::string>& hosts,
                                                               std::chrono::milliseconds bound);

// Whether host is already an IPv4 address or a bracketed IPv6 address.
bool literalAddress(const std::string& host);

}  // namespace oxae
