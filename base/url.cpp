/*
 * Parses URLs into the url structure in one pass. It splits off the fragment, scheme, query,
 * authority and path in that order, percent-decodes the fragment and path, and keeps the raw path
 * and query. parseAuthority splits user, host and port; parseQuery and formEscape handle
 * form-encoded queries; isLoopbackHost recognises local names and addresses. Errors come back as
 * short messages with no partial result.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

namespace oxae {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which percentDecode treats as a bad escape.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a registered name may hold; "%" is refused on purpose so hosts compare raw.
bool hostCharacter(unsigned char c) {
  // Bytes of 0x80 and above pass unchecked, so UTF-8 names are accepted as raw bytes.
  if (c >= 0x80) return true;
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

status parseAuthority(std::string_view authority, url& out) {
  // The last "@" splits off the user part, so "a@b@host" gives the user "a@b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.hasUser = true;
    out.user = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view inside = host.substr(1, close - 1);
    for (char c : inside) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return fail("invalid IPv6 host");
    }
    std::string_view rest = host.substr(close + 1);
    // The host keeps its brackets; hostname() strips them, and hostPort() relies on them being
    // kept.
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid character after IPv6 host");
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    // Without brackets the last colon starts the port, so "example.com:8443" gives the host
    // "example.com" and the port "8443".
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      hasPort = true;
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (unsigned char c : host) {
      if (!hostCharacter(c)) return fail("invalid character in host name");
    }
  }
  for (char c : port) {
    if (!isDigit(c)) return fail("invalid port");
  }
  out.host = std::string(host);
  out.hasPort = hasPort;
  out.port = std::string(port);
  return {};
}

}  // namespace

std::string url::hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string url::hostPort() const { return hasPort ? host + ":" + port : host; }

result<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return fail("invalid URL escape");
      // For example, "%41" gives 4*16+1 = 65, which is "A", while "%4" at the end fails because
      // low is -1.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
      continue;
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

result<url> parseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  url out;
  std::string_view rest = text;
  // The fragment is cut off first, so a "?" inside it does not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    auto fragment = percentDecode(rest.substr(hash + 1), false);
    if (!fragment) return std::unexpected(fragment.error());
    out.fragment = *fragment;
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", ending in ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      out.scheme = std::string(rest.substr(0, i));
      std::ranges::transform(out.scheme, out.scheme.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest.remove_prefix(i + 1);
      break;
    }
    bool fits = isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    // A character outside the scheme set ends the search with no scheme, so "/path:x" is read as a
    // path.
    if (!fits) break;
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    out.hasAuthority = true;
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto parsed = parseAuthority(authority, out); !parsed) return std::unexpected(parsed.error());
  } else if (!out.scheme.empty() && !rest.starts_with("/")) {
    // A scheme followed by something other than "//" or "/", as in "mailto:a@b", is kept whole as
    // opaque, with no path.
    out.opaque = std::string(rest);
    return out;
  }
  out.rawPath = std::string(rest);
  auto path = percentDecode(rest, false);
  if (!path) return std::unexpected(path.error());
  out.path = *path;
  return out;
}

result<queryValues> parseQuery(std::string_view raw) {
  queryValues values;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" anywhere in a pair refuses the whole query instead of being treated as a separator.
    if (pair.find(';') != std::string_view::npos) return fail("invalid semicolon separator in query");
    // Empty pairs from "&&" or a trailing "&" are skipped, and a pair with no "=" gets an empty
    // value.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key) return std::unexpected(key.error());
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) return std::unexpected(value.error());
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::string formEscape(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Only unreserved characters pass as they are; a space becomes "+", which matches parseQuery's
    // plusAsSpace decoding.
    if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // For example, the byte 0xC3 writes digits[12] and digits[3], giving "%C3".
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  // Only these two spellings of the IPv6 loopback address are recognised.
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // Dotted IPv4 with four decimal parts, the first 127.
  int parts = 0;
  std::size_t start = 0;
  int first = -1;
  // The loop runs while start <= size, so a trailing dot yields an empty last part and
  // "127.0.0.1." fails.
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Allowing at most three digits keeps stoi in range, and a value such as 256 is then refused
    // by the 255 check.
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, isDigit)) return false;
    int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace oxae
