// The rules the bridge and the phone engine share: a website's origin, a link's state,
// and whether an ADB can pair over Wi-Fi.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/adb_pair.h"
#include "base/website_link.h"

namespace oxae {
namespace {

// An origin passes httpsOrigin only as an https scheme (in any case), a host and an optional port,
// with no path, user info, query, fragment or white space.
TEST(WebsiteLink, Origins) {
  struct row {
    std::string origin;
    bool https;  // httpsOrigin
    bool valid;  // validOrigin: also at most 240 bytes, no white space
  };
  const row rows[] = {
      {"https://a.example", true, true},
      {"HTTPS://a.example", true, true},
      {"https://a.example:8443", true, true},
      {"https://[::1]:9", true, true},
      {"https://a.example/", false, false},
      {"http://a.example", false, false},
      {"https://u@a.example", false, false},
      {"https://u:p@a.example", false, false},
      {"https://a.example?", false, false},
      {"https://a.example#", false, false},
      {"https://", false, false},
      {"", false, false},
      {"https://a.example:1 ", false, false},
      {"https://a.example\t", false, false},
      {"https://" + std::string(232, 'a'), true, true},   // 240 bytes
      {"https://" + std::string(233, 'a'), true, false},  // 241 bytes
  };
  for (const auto& r : rows) {
    EXPECT_EQ(httpsOrigin(r.origin), r.https) << r.origin;
    EXPECT_EQ(validOrigin(r.origin), r.valid) << r.origin;
  }
}

TEST(WebsiteLink, States) {
  // A link state must be exactly 64 characters from 0 to 9 and a to f. Wrong length, upper case, a
  // letter past f, and the empty string are all refused.
  const std::pair<std::string, bool> rows[] = {
      {std::string(64, 'a'), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& [state, valid] : rows) EXPECT_EQ(validLinkState(state), valid) << state;
}

TEST(AdbPair, ReadsPairFromTheHelp) {
  // The rows show that "pair" is found only as a whole word in the help text. The help lines
  // mentioning TCP/IP and the word "pairing" do not count, while a bare " pair" line ending in
  // "\r\n" does.
  const std::pair<const char*, bool> rows[] = {
      {" connect HOST[:PORT]      connect to a device via TCP/IP\n"
       " disconnect [[HOST]:PORT] disconnect from given TCP/IP device, or all\n",
       false},
      {" connect HOST[:PORT]      connect to a device via TCP/IP [default port=5555]\n"
       " pair HOST[:PORT] [PAIRING CODE]\n"
       "     pair with a device for secure TCP/IP communication\n",
       true},
      {" pair\r\n", true},
      {" pairing is not supported\n", false},
      {"", false},
  };
  for (const auto& [help, lists] : rows) EXPECT_EQ(helpListsPair(help), lists) << help;
}

}  // namespace
}  // namespace oxae
