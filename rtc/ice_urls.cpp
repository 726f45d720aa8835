#include "rtc/ice_urls.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace oxae {
namespace {

struct parsedURL {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;    // as written, IPv6 with its brackets
  unsigned port = 0;
  std::string transport;  // empty, "udp" or "tcp"
};

bool hostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!hostCharacter(c)) return false;
  }
  return true;
}

// stun:host[:port], turn:host[:port][?transport=udp|tcp] (RFC 7064, 7065). The host
// is remote input: anything that could change the URI's meaning is refused.
std::optional<parsedURL> parseICEURL(std::string_view url) {
  parsedURL out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  out.scheme = std::string(url.substr(0, colon));
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) return std::nullopt;

  auto question = rest.find('?');
  std::string_view query;
  if (question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (!query.empty() || question != std::string_view::npos) {
    if (out.scheme.starts_with("stun")) return std::nullopt;
    if (query == "transport=udp") {
      out.transport = "udp";
    } else if (query == "transport=tcp") {
      out.transport = "tcp";
    } else {
      return std::nullopt;
    }
  }

  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto portColon = rest.rfind(':'); portColon != std::string_view::npos) {
    host = rest.substr(0, portColon);
    port = rest.substr(portColon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!validHost(host)) return std::nullopt;
  out.host = std::string(host);

  bool secure = out.scheme.ends_with('s');
  out.port = secure ? 5349 : 3478;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = value;
  }
  return out;
}

}  // namespace

std::string escapeURIComponent(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

webrtcbinServers webrtcbinICEServers(const std::vector<iceServer>& servers, const hostResolver& resolve) {
  webrtcbinServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = parseICEURL(url);
      if (!parsed) continue;
      if (parsed->scheme == "stuns") continue;  // libnice has no STUN over TLS
      const bool turn = parsed->scheme != "stun";
      if (turn && (server.username.empty() || server.credential.empty())) continue;
      // webrtcbin keeps a single STUN server; the first one that can be used wins.
      if (!turn && !out.stunServer.empty()) continue;
      std::string host = parsed->host;
      if (resolve && !literalAddress(host)) {
        auto address = resolve(host);
        if (!address) {
          out.unresolved.push_back(host);
          continue;
        }
        if (parsed->scheme != "turns") host = *address;
      }
      std::string where = host + ":" + std::to_string(parsed->port);
      if (!turn) {
        out.stunServer = "stun://" + where;
        continue;
      }
      std::string uri = parsed->scheme + "://" + escapeURIComponent(server.username) + ":" +
                        escapeURIComponent(server.credential) + "@" + where;
      if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
      out.turnServers.push_back(std::move(uri));
    }
  }
  return out;
}

std::vector<std::string> iceServerHosts(const std::vector<iceServer>& servers) {
  std::vector<std::string> hosts;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (auto parsed = parseICEURL(url)) hosts.push_back(parsed->host);
    }
  }
  return hosts;
}

}  // namespace oxae
