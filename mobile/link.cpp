#include "mobile/link.h"

#include "base/url.h"

namespace oxae {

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
