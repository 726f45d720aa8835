// The "sedrin:" link grammar and the website origin rule.

#include "mobile/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/url.h"
#include "engine/desktop_link.h"

namespace oxae {
namespace {
// A valid state is 64 lowercase hex digits; the case with 64 'A' characters is rejected with the
// origin-or-state text.
const std::string state = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}  // namespace

TEST(LinkGrammar, ParseLink) {
  const std::string origin = "https://ombrix.example:8443";
  // The connect link with origin first and state second, with the origin form-escaped so that its
  // colons and slashes survive as one parameter.
  const std::string good = "sedrin://connect?origin=" + formEscape(origin) + "&state=" + state;
  struct row {
    std::string link;
    // When this is set, parseLink must fail with exactly this text.
    const char* errorText;  // nullptr: accepted
    // Success holds an optional request: only a connect link fills it, and an open link leaves it
    // empty.
    bool hasRequest;
  };
  // The scheme is matched without regard to case but the action is not, and an open link takes no
  // query. Connect parameters may come in either order, but duplicate, unknown, missing or badly
  // escaped ones fail. The origin must be https with no trailing slash.
  const row cases[] = {
      {"sedrin://open", nullptr, false},
      {"sedrin://open/", nullptr, false},
      {"SEDRIN://open", nullptr, false},
      {good, nullptr, true},
      {"sedrin://connect/?state=" + state + "&origin=https%3A%2F%2Fa.b", nullptr, true},
      {"sedrin://Open", "Aksi Ombrix tidak dikenal", false},
      {"sedrin://open?x=1", "Aksi Ombrix tidak dikenal", false},
      {"sedrin://other", "Aksi Ombrix tidak dikenal", false},
      {"sedrin://open#", "Tautan Ombrix tidak valid", false},
      {"sedrin://u@open", "Tautan Ombrix tidak valid", false},
      {"sedrin://open/x", "Tautan Ombrix tidak valid", false},
      {"sedrin:open", "Tautan Ombrix tidak valid", false},
      {"corvane://open", "Tautan Ombrix tidak valid", false},
      {good + "&x=1", "Parameter tautan tidak valid", false},
      {good + "&state=" + state, "Parameter tautan tidak valid", false},
      {"sedrin://connect?state=" + state, "Parameter tautan tidak valid", false},
      {"sedrin://connect?origin=x&state=%zz", "Parameter tautan tidak valid", false},
      {"sedrin://connect?origin=x;state=" + state, "Parameter tautan tidak valid", false},
      {"sedrin://connect?origin=" + formEscape(origin) + "&state=" + std::string(64, 'A'),
       "Asal website atau kode sambungan tidak valid", false},
      {"sedrin://connect?origin=" + formEscape(origin + "/") + "&state=" + state,
       "Asal website atau kode sambungan tidak valid", false},
      {"sedrin://connect?origin=http%3A%2F%2Fa.b&state=" + state, "Asal website atau kode sambungan tidak valid", false},
  };
  for (const auto& c : cases) {
    auto got = parseLink(c.link);
    if (c.errorText) {
      ASSERT_FALSE(got) << c.link;
      EXPECT_EQ(got.error().text, c.errorText) << c.link;
      continue;
    }
    ASSERT_TRUE(got) << c.link << ": " << got.error().text;
    // An empty optional here is what tells an open link from a connect link.
    EXPECT_EQ(got->has_value(), c.hasRequest) << c.link;
  }
}

TEST(LinkGrammar, UriRoundTrips) {
  // Lowercase percent escapes and a mixed-case host test how the origin is decoded and then
  // written out again.
  auto parsed = parseLink("sedrin://connect?state=" + state + "&origin=https%3a%2f%2fOmbrix.Example%3a1");
  ASSERT_TRUE(parsed && *parsed);
  const linkRequest& request = **parsed;
  EXPECT_EQ(request.Origin, "https://Ombrix.Example:1");
  // URI() writes the origin before the state and uses uppercase escapes, whatever form the input
  // had.
  EXPECT_EQ(request.URI(), "sedrin://connect?origin=https%3A%2F%2FOmbrix.Example%3A1&state=" + state);
  auto again = parseLink(request.URI());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Origin, request.Origin);
  EXPECT_EQ((*again)->State, request.State);
}

// The engine redeems the tickets of the links the bridge accepts: both check the link with
// the same rules, and one program may hold both.
TEST(LinkGrammar, TheEngineRedeemsTheLinksTheBridgeAccepts) {
  char pattern[] = "/tmp/oxae-link-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // mkdtemp rewrites pattern in place, so folder names the directory it created.
  const std::filesystem::path folder = pattern;
  auto parsed = parseLink("sedrin://connect?origin=https%3A%2F%2Fombrix.example%3A8443&state=" + state);
  ASSERT_TRUE(parsed && *parsed);
  const linkRequest& request = **parsed;
  std::filesystem::create_directories(folder / "tickets");
  // The ticket is named after the state and records its created time and origin, which redeem
  // checks.
  std::ofstream(folder / "tickets" / (request.State + ".json"))
      << writeJSON(orderedJson{{"created", 1700000000.0}, {"origin", request.Origin}});
  // The injected clock reads one second after the ticket was created, so the ticket should be
  // redeemed.
  EXPECT_TRUE(desktopLink(folder, [] { return 1700000001.0; }).redeem(request.State, request.Origin));
  std::filesystem::remove_all(folder);
}

}  // namespace oxae
