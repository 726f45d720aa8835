/*
 * Turns the program's arguments into one launch request. No argument means a background start, and
 * a single corvane: or sedrin: link selects the mirror or phone-engine start. Anything else fails.
 */
#include "host/launch.h"

#include "base/url.h"

namespace oxae {

protocolStateResult protocolState(const std::string& link) {
  auto parsed = parseURL(link);
  if (!parsed || parsed->scheme != "corvane" || !parsed->hasAuthority || parsed->hostPort() != "open" ||
      parsed->hasUser || parsed->hasFragment || !(parsed->rawPath.empty() || parsed->rawPath == "/")) {
    return {};
  }
  if (parsed->rawQuery.empty()) return {"", true};
  auto query = parseQuery(parsed->rawQuery);
  if (!query || query->size() != 1 || query->front().first != "state") return {};
  const std::string& state = query->front().second;
  if (!validLinkState(state)) return {};
  return {state, true};
}

result<launchRequest> parseLaunch(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return launchRequest{"background", "", std::nullopt};
  if (arguments.size() > 1) return fail("Argumen Oxae-bridge tidak dikenal");
  const std::string& argument = arguments.front();
  if (argument.starts_with("corvane:")) {
    auto checked = protocolState(argument);
    if (!checked.accepted) return fail("Tautan Corvane tidak valid");
    return launchRequest{"mirror", checked.state, std::nullopt};
  }
  if (argument.starts_with("sedrin:")) {
    auto link = parseLink(argument);
    if (!link) return std::unexpected(link.error());
    return launchRequest{"mobile", "", *link};
  }
  return fail("Tautan Oxae-bridge tidak dikenal");
}

}  // namespace oxae
