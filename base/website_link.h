#pragma once
// What a website's link to the phone engine must look like, checked alike by the bridge
// that writes the link's ticket and by the engine that redeems it: the website's origin
// and the link's one-time state.

#include <string_view>

namespace oxae {

// Scheme "https" (any letter case) and a host, an optional port and nothing else: no
// user, password, path (not even "/"), query or fragment.
bool httpsOrigin(std::string_view origin);

// A website that may ask for a link: an https origin of at most 240 bytes without white
// space.
bool validOrigin(std::string_view origin);

// 64 lower-case hexadecimal characters.
bool validLinkState(std::string_view state);

}  // namespace oxae
