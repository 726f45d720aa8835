/*
 * Checks three things: how judgeFocus turns a focused element's properties into editable and
 * password flags, how a published focus state goes stale after its poll time, and how guid parses
 * text into its native fields.
 */
#include <gtest/gtest.h>

#include "capture/focus.h"
#include "capture/guid.h"

namespace oxae {
namespace {

TEST(JudgeFocus, EditableAndPassword) {
  // The rows treat -1 as true just like 1, and the value-initialised property as unknown.
  const focusProperty unknown{}, yes{1, true}, no{0, true}, trueBool{-1, true};
  const focusProperty edit{editControlType, true}, button{50000, true}, document{50030, true};
  struct row {
    const char* what;
    focusProperties element;
    bool editable, password;
  };
  // Each row's fields are control type, keyboard focus, read-only, password and TextEdit pattern.
  // Editable needs focus and either the edit type or a document with the pattern. A true read-only
  // vetoes it, but an unknown one does not. Password counts only on an editable element.
  const row rows[] = {
      {"text box", {edit, yes, no, no, no}, true, false},
      {"password box", {edit, trueBool, no, trueBool, no}, true, true},
      {"read-only field", {edit, yes, trueBool, no, no}, false, false},
      {"rich edit with TextEdit pattern", {document, yes, no, no, yes}, true, false},
      {"button", {button, yes, unknown, no, no}, false, false},
      {"no Value pattern", {edit, yes, unknown, no, no}, true, false},
      {"control type unknown", {unknown, yes, no, no, yes}, false, false},
      {"without keyboard focus", {edit, no, no, no, no}, false, false},
      {"password flag on a button", {button, yes, no, yes, no}, false, false},
  };
  for (const auto& r : rows) {
    focusState got = judgeFocus(r.element);
    EXPECT_EQ(got.editable, r.editable) << r.what;
    EXPECT_EQ(got.password, r.password) << r.what;
  }
}

TEST(FocusInfo, StaleAfterTwoSeconds) {
  // focusInfoAt returns the published state only while at most focusStaleNanos have passed since
  // the poll time, and the all-false state after that. A poll time of 0 counts as never polled.
  const std::int64_t polled = 1'700'000'000'000'000'000;
  publishFocus(polled, {true, true});
  EXPECT_TRUE(focusInfoAt(polled + focusStaleNanos).password);  // exactly 2 s: still fresh
  EXPECT_FALSE(focusInfoAt(polled + focusStaleNanos + 1).editable);
  publishFocus(0, {true, false});  // never polled
  EXPECT_FALSE(focusInfo().editable);
}

TEST(Guid, NativeByteOrder) {
  auto got = guid("{BCDE0395-E52F-467C-8E3D-C4579291692E}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data1, 0xBCDE0395u);
  EXPECT_EQ(got->Data2, 0xE52F);
  EXPECT_EQ(got->Data3, 0x467C);
  EXPECT_EQ(got->Data4, (std::array<std::uint8_t, 8>{0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}));
  EXPECT_EQ(guid("bcde0395e52f467c8ec4579291692e3d")->Data1, 0xBCDE0395u);
  for (const char* bad : {"", "{BCDE0395-E52F-467C-8E3D-C4579291692}", "{BCDE0395-E52F-467C-8E3D-C4579291692EAA}",
                          "{XCDE0395-E52F-467C-8E3D-C4579291692E}"}) {
    auto refused = guid(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text, "Invalid GUID");
  }
}

}  // namespace
}  // namespace oxae
