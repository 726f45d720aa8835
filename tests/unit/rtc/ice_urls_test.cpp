#include "rtc/ice_urls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace oxae {
namespace {

TEST(escapeURIComponent, keepsOnlyUnreservedBytes) {
  EXPECT_EQ(escapeURIComponent("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(escapeURIComponent("a:b@c/d?e#f%g h+i="), "a%3Ab%40c%2Fd%3Fe%23f%25g%20h%2Bi%3D");
  EXPECT_EQ(escapeURIComponent("\xC3\xA9"), "%C3%A9");
}

struct urlCase {
  const char* name;
  std::vector<iceServer> servers;
  std::string stun;
  std::vector<std::string> turn;
};

void PrintTo(const urlCase& c, std::ostream* out) { *out << c.name; }

class webrtcbinICEServersTest : public ::testing::TestWithParam<urlCase> {};

TEST_P(webrtcbinICEServersTest, converts) {
  const auto& c = GetParam();
  auto got = webrtcbinICEServers(c.servers);
  EXPECT_EQ(got.stunServer, c.stun);
  EXPECT_EQ(got.turnServers, c.turn);
}

// The relay hands out Cloudflare's shapes; credentials are base64-like and may hold
// characters that mean something inside a URI.
INSTANTIATE_TEST_SUITE_P(
    cases, webrtcbinICEServersTest,
    ::testing::Values(
        urlCase{"relayList",
                {{{"stun:stun.cloudflare.com:3478"}, "", ""},
                 {{"turn:turn.cloudflare.com:3478?transport=udp", "turn:turn.cloudflare.com:3478?transport=tcp",
                   "turns:turn.cloudflare.com:5349?transport=tcp"},
                  "u/s+r:1",
                  "p@ss/w+rd=="}},
                "stun://stun.cloudflare.com:3478",
                {"turn://u%2Fs%2Br%3A1:p%40ss%2Fw%2Brd%3D%3D@turn.cloudflare.com:3478?transport=udp",
                 "turn://u%2Fs%2Br%3A1:p%40ss%2Fw%2Brd%3D%3D@turn.cloudflare.com:3478?transport=tcp",
                 "turns://u%2Fs%2Br%3A1:p%40ss%2Fw%2Brd%3D%3D@turn.cloudflare.com:5349?transport=tcp"}},
        urlCase{"onlyFirstStunKept",
                {{{"stun:a.example:3478", "stun:b.example:19302"}, "", ""}, {{"stun:c.example"}, "", ""}},
                "stun://a.example:3478",
                {}},
        urlCase{"defaultPorts",
                {{{"stun:a.example", "turn:t.example", "turns:t.example"}, "u", "p"}},
                "stun://a.example:3478",
                {"turn://u:p@t.example:3478", "turns://u:p@t.example:5349"}},
        urlCase{"ipv6Host", {{{"stun:[::1]:3478", "turn:[2001:db8::1]"}, "u", "p"}}, "stun://[::1]:3478",
                {"turn://u:p@[2001:db8::1]:3478"}},
        urlCase{"turnWithoutCredentialsDropped", {{{"turn:t.example:3478"}, "u", ""}}, "", {}},
        urlCase{"unusableDropped",
                {{{"stuns:s.example:5349", "http://x.example", "turn://u:p@t.example", "turn:t.example:0",
                   "turn:t.example:70000", "turn:t.example:34x", "turn:t.example:3478?transport=sctp",
                   "turn:t.example:3478?transport=udp&x=1", "stun:s.example?transport=udp", "turn:evil@t.example",
                   "turn:t.example/path", "turn:[::1", "turn:", "stun:a b"},
                  "u",
                  "p"}},
                "",
                {}}),
    [](const auto& info) { return info.param.name; });

// A resolver that knows some names: what does not resolve gives way or is left out, and
// what resolves goes to webrtcbin by address, except for TURN over TLS.
TEST(webrtcbinICEServers, resolvedHostsReplaceNamesAndUnresolvedOnesAreLeftOut) {
  std::vector<std::string> asked;
  hostResolver resolve = [&asked](const std::string& host) -> std::optional<std::string> {
    asked.push_back(host);
    if (host == "stun.good.example") return "192.0.2.7";
    if (host == "turn.good.example") return "[2001:db8::9]";
    return std::nullopt;
  };
  std::vector<iceServer> servers = {
      {{"stun:stun.gone.example:3478", "stun:stun.good.example:19302", "stun:stun.later.example"}, "", ""},
      {{"turn:turn.gone.example:3478?transport=udp", "turn:turn.good.example:3478?transport=udp",
        "turns:turn.good.example:5349?transport=tcp", "turn:198.51.100.1:3478"},
       "u",
       "p"},
  };
  auto got = webrtcbinICEServers(servers, resolve);
  EXPECT_EQ(got.stunServer, "stun://192.0.2.7:19302");
  EXPECT_EQ(got.turnServers, (std::vector<std::string>{"turn://u:p@[2001:db8::9]:3478?transport=udp",
                                                       "turns://u:p@turn.good.example:5349?transport=tcp",
                                                       "turn://u:p@198.51.100.1:3478"}));
  EXPECT_EQ(got.unresolved, (std::vector<std::string>{"stun.gone.example", "turn.gone.example"}));
  // Once a STUN server is chosen the rest are not looked up; addresses never are.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "stun.later.example"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "198.51.100.1"), 0);
}

TEST(resolveHosts, answersForEveryHostWithinItsBound) {
  auto found = resolveHosts({"localhost", "192.0.2.1", "[::1]", "name.that.does.not.exist.invalid", "localhost"},
                            std::chrono::milliseconds(3000));
  ASSERT_EQ(found.size(), 4u);
  ASSERT_TRUE(found["localhost"]);
  EXPECT_TRUE(*found["localhost"] == "127.0.0.1" || *found["localhost"] == "[::1]") << *found["localhost"];
  EXPECT_EQ(found["192.0.2.1"], "192.0.2.1");
  EXPECT_EQ(found["[::1]"], "[::1]");
  EXPECT_EQ(found["name.that.does.not.exist.invalid"], std::nullopt);
}

}  // namespace
}  // namespace oxae
