#include "host/launch.h"

#include <gtest/gtest.h>

#include "base/url.h"

namespace oxae {
namespace {
// 64 lowercase hex digits. substr(1) gives 63 and + "a" gives 65, so the rows bracket the one
// accepted length.
const std::string hex64(64, 'a');
// A valid state mixing digits and letters, used to check that the parsed state comes back
// unchanged.
const std::string state = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}  // namespace

TEST(LaunchGrammar, Arguments) {
  struct row {
    std::vector<std::string> args;
    const char* module;  // nullptr: refused
    const char* errorText;
    // Empty whenever the row expects no state or expects a refusal.
    std::string state;
  };
  const row cases[] = {
      {{}, "background", nullptr, ""},
      {{"corvane://open"}, "mirror", nullptr, ""},
      {{"corvane://open/"}, "mirror", nullptr, ""},
      {{"corvane://open?"}, "mirror", nullptr, ""},
      {{"corvane://open?state=" + state}, "mirror", nullptr, state},
      {{"corvane://open/?state=" + state}, "mirror", nullptr, state},
      {{"corvane://open?state=ABC"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open?state=" + std::string(64, 'A')}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open?state=" + hex64.substr(1)}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open?state=" + hex64 + "a"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open?state=" + hex64 + "&x=1"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open?state=" + hex64 + "&state=" + hex64}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open#"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open?state=" + hex64 + "#x"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://u@open"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open/x"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://Open"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open:1"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane:open"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"corvane://open?state=%zz"}, nullptr, "Tautan Corvane tidak valid", ""},
      {{"CORVANE://open"}, nullptr, "Tautan Oxae-bridge tidak dikenal", ""},
      {{"https://example.com"}, nullptr, "Tautan Oxae-bridge tidak dikenal", ""},
      {{"corvane://open", "corvane://open"}, nullptr, "Argumen Oxae-bridge tidak dikenal", ""},
      {{"a", "b"}, nullptr, "Argumen Oxae-bridge tidak dikenal", ""},
      {{"sedrin://open"}, "mobile", nullptr, ""},
      {{"sedrin://open?x=1"}, nullptr, "Aksi Ombrix tidak dikenal", ""},
  };
  for (const auto& c : cases) {
    auto got = parseLaunch(c.args);
    // Label for failure messages, since an empty argument list has no front().
    std::string shown = c.args.empty() ? "(none)" : c.args.front();
    if (!c.module) {
      // ASSERT ends the whole test at the first wrong row, so error() below is read only on a
      // refused result.
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().text, c.errorText) << shown;
      continue;
    }
    // gtest builds the streamed message only when the assertion fails, so got.error() is read only
    // when parsing failed.
    ASSERT_TRUE(got) << shown << ": " << got.error().text;
    EXPECT_EQ(got->module, c.module) << shown;
    EXPECT_EQ(got->state, c.state) << shown;
  }
}

}  // namespace oxae
