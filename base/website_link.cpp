/*
 * Checks a website origin and a link state by shape alone: validOrigin bounds the length and white
 * space, then httpsOrigin parses the text with parseURL.
 */
#include "base/website_link.h"

#include <algorithm>

#include "base/url.h"

namespace oxae {

bool httpsOrigin(std::string_view origin) {
  auto parsed = parseURL(origin);
  return parsed && parsed->scheme == "https" && parsed->hasAuthority && !parsed->hostname().empty() && !parsed->hasUser &&
         parsed->rawPath.empty() && !parsed->hasQuery && !parsed->hasFragment;
}

bool validOrigin(std::string_view origin) {
  return origin.size() <= 240 && origin.find_first_of(" \t\r\n\v\f") == std::string_view::npos && httpsOrigin(origin);
}

bool validLinkState(std::string_view state) {
  return state.size() == 64 &&
         std::ranges::all_of(state, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace oxae
