// The "sedrin:" link grammar and the website origin rule.

#include "mobile/link.h"

#include <gtest/gtest.h>

#include "base/url.h"

namespace oxae {
namespace {
const std::string state = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}  // namespace

TEST(LinkGrammar, ParseLink) {
  const std::string origin = "https://ombrix.example:8443";
  const std::string good = "sedrin://connect?origin=" + formEscape(origin) + "&state=" + state;
  struct row {
    std::string link;
    const char* errorText;  // nullptr: accepted
    bool hasRequest;
  };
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
    EXPECT_EQ(got->has_value(), c.hasRequest) << c.link;
  }
}

TEST(LinkGrammar, UriRoundTrips) {
  auto parsed = parseLink("sedrin://connect?state=" + state + "&origin=https%3a%2f%2fOmbrix.Example%3a1");
  ASSERT_TRUE(parsed && *parsed);
  const linkRequest& request = **parsed;
  EXPECT_EQ(request.Origin, "https://Ombrix.Example:1");
  EXPECT_EQ(request.URI(), "sedrin://connect?origin=https%3A%2F%2FOmbrix.Example%3A1&state=" + state);
  auto again = parseLink(request.URI());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Origin, request.Origin);
  EXPECT_EQ((*again)->State, request.State);
}

TEST(LinkGrammar, ValidOrigin) {
  const std::pair<std::string, bool> cases[] = {
      {"https://a.example", true},
      {"HTTPS://a.example", true},
      {"https://a.example:8443", true},
      {"https://[::1]:9", true},
      {"https://a.example/", false},
      {"http://a.example", false},
      {"https://u@a.example", false},
      {"https://a.example?", false},
      {"https://a.example#", false},
      {"https://", false},
      {"https://a.example:1 ", false},
      {"https://a.example\t", false},
      {"https://" + std::string(232, 'a'), true},   // 240 bytes
      {"https://" + std::string(233, 'a'), false},  // 241 bytes
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(validOrigin(origin), want) << origin;
}

}  // namespace oxae
