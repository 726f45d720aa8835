#pragma once
// URL parsing for links, origins and server addresses. Parts keep their raw spelling
// (the host is compared as written), except the scheme, which is lower-cased.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oxae {

struct url {
  std::string scheme;       // lower case; empty for a relative reference
  bool hasAuthority = false;  // "//" followed the scheme
  bool hasUser = false;     // an "@" stood in the authority, even with nothing before it
  std::string user;         // raw user information
  std::string host;         // raw host without port; IPv6 literals keep their brackets
  bool hasPort = false;
  std::string port;         // digits only; may be empty after a bare ":"
  std::string rawPath;      // as written
  std::string path;         // percent-decoded
  std::string opaque;       // "scheme:rest" without "//"
  bool hasQuery = false;    // a "?" stood in the text, even with nothing after it
  std::string rawQuery;
  bool hasFragment = false; // a "#" stood in the text, even with nothing after it
  std::string fragment;     // percent-decoded

  // The host without brackets, as used for address checks.
  std::string hostname() const;
  // host, plus ":" and the port when one was written.
  std::string hostPort() const;
};

result<url> parseURL(std::string_view text);

using queryValues = std::vector<std::pair<std::string, std::string>>;

// Form-decodes a raw query in order, keeping repeated keys. A bad %XX escape or a ";"
// separator is refused.
result<queryValues> parseQuery(std::string_view raw);

// Decodes %XX escapes (and "+" as space when plusAsSpace).
result<std::string> percentDecode(std::string_view text, bool plusAsSpace);

// Form-encodes a query value: every byte but A-Z a-z 0-9 "-" "_" "." "~" as %XX
// (upper-case hexadecimal), space as "+".
std::string formEscape(std::string_view text);

// True when the host (without port, brackets allowed) is "localhost" or a loopback
// IP literal (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

}  // namespace oxae
