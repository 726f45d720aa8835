// The relay's messages, whatever arrives, through the signaling loop's reader. For a
// "ready", the ICE servers become webrtcbin URIs (with and without resolving their
// hosts) that nothing in a server entry can bend: no whitespace, control or non-ASCII
// bytes, no fragment, one '@' at most, and credentials only percent-escaped. For a
// "candidate", the candidate record reads back the same after a write.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/ice_urls.h"
#include "session/signaling_messages.h"

namespace {

using namespace oxae;

void check(bool holds) {
  if (!holds) std::abort();
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Unreserved characters and %XX escapes only.
bool escapedOnly(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (unreserved(text[i])) continue;
    if (text[i] != '%' || i + 2 >= text.size() || !upperHex(text[i + 1]) || !upperHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// host:port, the host a name, an IPv4 address or a bracketed IPv6 address.
bool hostAndPort(std::string_view where) {
  auto colon = where.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = where.substr(0, colon), port = where.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!upperHex(c) && !(c >= 'a' && c <= 'f') && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : host)
    if (!unreserved(c) || c == '~') return false;
  return true;
}

void checkURI(std::string_view uri) {
  for (char c : uri) check(c > ' ' && c < 0x7f && c != '#');
  check(uri.find('@') == uri.rfind('@'));
}

void checkServers(const std::vector<iceServer>& servers, const webrtcbinServers& made) {
  if (!made.stunServer.empty()) {
    checkURI(made.stunServer);
    check(made.stunServer.starts_with("stun://") && made.stunServer.find('@') == std::string::npos);
    check(hostAndPort(std::string_view(made.stunServer).substr(7)));
  }
  for (const auto& uri : made.turnServers) {
    checkURI(uri);
    std::string_view rest = uri;
    check(rest.starts_with("turn://") || rest.starts_with("turns://"));
    rest.remove_prefix(rest.find("://") + 3);
    auto at = rest.find('@');
    check(at != std::string_view::npos);
    std::string_view userinfo = rest.substr(0, at), where = rest.substr(at + 1);
    auto colon = userinfo.find(':');
    check(colon != std::string_view::npos && escapedOnly(userinfo.substr(0, colon)) &&
          escapedOnly(userinfo.substr(colon + 1)));
    // The credentials are some entry's, escaped.
    bool known = false;
    for (const auto& server : servers)
      known = known || userinfo == escapeURIComponent(server.username) + ":" + escapeURIComponent(server.credential);
    check(known);
    auto query = where.find('?');
    if (query != std::string_view::npos) {
      check(where.substr(query) == "?transport=udp" || where.substr(query) == "?transport=tcp");
      where = where.substr(0, query);
    }
    check(hostAndPort(where));
  }
}

// Names resolve to documentation addresses, except those starting with 'x'.
std::optional<std::string> fakeResolve(const std::string& host) {
  if (host.empty() || host.front() == 'x') return std::nullopt;
  if (host.size() % 2) return std::string("[2001:db8::7]");
  return std::string("192.0.2.7");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = readSignalingMessage(text);
  if (!message) return 0;
  if (message->type == "ready") {
    checkServers(message->iceServers, webrtcbinICEServers(message->iceServers));
    checkServers(message->iceServers, webrtcbinICEServers(message->iceServers, fakeResolve));
    (void)iceServerHosts(message->iceServers);
  }
  if (message->type == "candidate") {
    if (auto candidate = readCandidate(message->candidate)) {
      orderedJson written = {{"candidate", candidate->candidate},
                             {"usernameFragment", candidate->usernameFragment}};
      if (candidate->sdpMid) written["sdpMid"] = *candidate->sdpMid;
      if (candidate->sdpMLineIndex) written["sdpMLineIndex"] = *candidate->sdpMLineIndex;
      auto again = readCandidate(written);
      check(again && again->candidate == candidate->candidate && again->sdpMid == candidate->sdpMid &&
            again->sdpMLineIndex == candidate->sdpMLineIndex &&
            again->usernameFragment == candidate->usernameFragment);
    }
  }
  return 0;
}
