#include "mobile/link.h"

#include <algorithm>

#include "base/url.h"

namespace oxae {

bool validLinkState(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validOrigin(std::string_view text) {
  if (text.size() > 240) return false;
  if (text.find_first_of("\r\n\t ") != std::string_view::npos) return false;
  auto parsed = parseURL(text);
  return parsed && parsed->scheme == "https" && parsed->hasAuthority && !parsed->hostname().empty() && !parsed->hasUser &&
         parsed->rawPath.empty() && !parsed->hasQuery && !parsed->hasFragment;
}

std::string linkRequest::URI() const {
  return "sedrin://connect?origin=" + formEscape(Origin) + "&state=" + formEscape(State);
}

result<std::optional<linkRequest>> parseLink(std::string_view link) {
  auto parsed = parseURL(link);
  if (!parsed || parsed->scheme != "sedrin" || !parsed->hasAuthority || parsed->hasUser || parsed->hasFragment ||
      !(parsed->rawPath.empty() || parsed->rawPath == "/")) {
    return fail("Tautan Ombrix tidak valid");
  }
  if (parsed->hostPort() == "open" && parsed->rawQuery.empty()) return std::optional<linkRequest>();
  if (parsed->hostPort() != "connect") return fail("Aksi Ombrix tidak dikenal");

  auto query = parseQuery(parsed->rawQuery);
  if (!query) return fail("Parameter tautan tidak valid");
  int origins = 0;
  int states = 0;
  linkRequest request;
  for (const auto& [key, value] : *query) {
    if (key == "origin") {
      ++origins;
      request.Origin = value;
    } else if (key == "state") {
      ++states;
      request.State = value;
    } else {
      return fail("Parameter tautan tidak valid");
    }
  }
  if (origins != 1 || states != 1) return fail("Parameter tautan tidak valid");
  if (!validOrigin(request.Origin) || !validLinkState(request.State)) {
    return fail("Asal website atau kode sambungan tidak valid");
  }
  return std::optional<linkRequest>(std::move(request));
}

}  // namespace oxae
