/*
 * Tests for the URL parser, form-query decoding and escaping, and the loopback host check.
 * parseURL lowercases the scheme but keeps the host's case. It keeps the path both raw and
 * percent-decoded, and records whether a query, fragment, user or port is present separately from
 * its content, so "?" with nothing after it still differs from no query at all.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace oxae {

TEST(UrlParsing, Parts) {
  auto u = parseURL("HTTPS://user:pw@Example.com:8443/a%20b?x=1&x=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "user:pw");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->rawPath, "/a%20b");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->rawQuery, "x=1&x=2");
  EXPECT_TRUE(u->hasFragment);
  EXPECT_EQ(u->fragment, "frag");
}

TEST(UrlParsing, PresenceOfEmptyPartsIsKept) {
  // "?#" gives an empty query and an empty fragment that are still marked present. Likewise, "@"
  // marks an empty user below.
  auto u = parseURL("corvane://open?#");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hasQuery);
  EXPECT_TRUE(u->rawQuery.empty());
  EXPECT_TRUE(u->hasFragment);
  auto at = parseURL("https://@host");
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->hasUser);
  auto plain = parseURL("https://host");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->hasQuery || plain->hasFragment || plain->hasUser || plain->hasPort);
}

TEST(UrlParsing, Ipv6HostKeepsBrackets) {
  auto u = parseURL("https://[::1]:9000");
  ASSERT_TRUE(u);
  // host keeps the brackets of an IPv6 literal, hostname strips them, and hostPort puts them back
  // in front of the port.
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_EQ(u->hostPort(), "[::1]:9000");
}

TEST(UrlParsing, Refusals) {
  const char* cases[] = {
      "https://ho%41st",     // "%" in a host
      "https://host:80a",    // port not digits
      "https://ho st",       // space in host
      "https://host/\x01",   // control character
      "https://[::1",        // unclosed bracket
      ":nothing",            // missing scheme
      "https://host/%zz",    // bad escape in path
      "https://host#%4",     // bad escape in fragment
  };
  // Each case must fail as a whole, not be parsed partially.
  for (const char* text : cases) EXPECT_FALSE(parseURL(text)) << text;
}

TEST(UrlQuery, FormDecodingInOrderWithRepeats) {
  // "+" becomes a space, escapes are decoded, a key without "=" gets an empty value, the empty
  // pair between "&&" is skipped, and the repeated key "a" keeps both values in their original
  // order.
  auto q = parseQuery("a=1&b=x+y%21&a=&c&&d=%3D");
  ASSERT_TRUE(q);
  queryValues want{{"a", "1"}, {"b", "x y!"}, {"a", ""}, {"c", ""}, {"d", "="}};
  EXPECT_EQ(*q, want);
  // ";" is not accepted as a separator, and an escape with a non-hex digit or only one digit
  // fails.
  EXPECT_FALSE(parseQuery("a=1;b=2"));
  EXPECT_FALSE(parseQuery("a=%G1"));
  EXPECT_FALSE(parseQuery("a=%4"));
}

TEST(UrlQuery, FormEscapeRoundTrips) {
  std::string raw = "https://h:1/ a~b-_.&=+%\xc3\xa9";
  std::string escaped = formEscape(raw);
  // The characters ~ - _ . stay as they are, the space becomes "+", and each byte of the two-byte
  // UTF-8 character becomes its own uppercase escape.
  EXPECT_EQ(escaped, "https%3A%2F%2Fh%3A1%2F+a~b-_.%26%3D%2B%25%C3%A9");
  auto back = parseQuery("k=" + escaped);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front().second, raw);
}

TEST(UrlHosts, Loopback) {
  // Only lowercase "localhost" counts. Any four-part address starting with 127 counts if every
  // part is at most 255, and ::1 counts with or without brackets.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true}, {"127.0.0.1", true}, {"127.1.2.3", true}, {"[::1]", true}, {"::1", true},
      {"LOCALHOST", false}, {"128.0.0.1", false}, {"127.0.0", false}, {"127.0.0.256", false}, {"example.com", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}

}  // namespace oxae
