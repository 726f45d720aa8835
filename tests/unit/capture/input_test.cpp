/*
 * Checks that validate screens input commands, that encodeInput turns them into Windows input
 * records (compared byte for byte), and that command JSON decodes leniently. Positions arrive as
 * screen fractions, and text arrives as UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "capture/command_json.h"
#include "capture/input.h"

namespace oxae {
namespace {

command make(std::string action) {
  command c;
  c.Action = std::move(action);
  return c;
}

// The bytes Windows expects for a MOUSEINPUT record.
std::array<std::uint8_t, 40> mouseBytes(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  // The type word at byte 0 stays zero. dx, dy, data and flags sit at bytes 8, 12, 16 and 20, each
  // little-endian, and every other byte is zero.
  std::array<std::uint8_t, 40> b{};
  auto put = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(8, static_cast<std::uint32_t>(dx));
  put(12, static_cast<std::uint32_t>(dy));
  put(16, static_cast<std::uint32_t>(data));
  put(20, flags);
  return b;
}

std::array<std::uint8_t, 40> keyBytes(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  std::array<std::uint8_t, 40> b{};
  // Type 1 marks a keyboard record. The virtual key sits at byte 8, the scan field at 10 and the
  // flags at 12.
  b[0] = 1;
  b[8] = static_cast<std::uint8_t>(vk);
  b[9] = static_cast<std::uint8_t>(vk >> 8);
  b[10] = static_cast<std::uint8_t>(scan);
  b[11] = static_cast<std::uint8_t>(scan >> 8);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  return b;
}

std::vector<std::array<std::uint8_t, 40>> bytesOf(const std::vector<inputRecord>& records) {
  std::vector<std::array<std::uint8_t, 40>> out;
  for (const auto& r : records) {
    std::array<std::uint8_t, 40> b;
    // Copies exactly 40 bytes, so inputRecord must be at least that large and laid out like the
    // Windows record.
    std::memcpy(b.data(), &r, 40);
    out.push_back(b);
  }
  return out;
}

TEST(Validate, AcceptsAndRefuses) {
  struct row {
    command input;
    const char* want;  // nullptr: accepted
  };
  auto with = [](command c, auto edit) {
    edit(c);
    return c;
  };
  // Positions must lie in [0, 1] and not be NaN, even for key actions. Text may hold at most 2000
  // characters, counted as code points with each ill-formed byte counting as one, and no NUL.
  // Scroll deltas must lie in [-10, 10] and relative moves in [-1, 1]. Action and key names must
  // match exactly in lower case.
  const row rows[] = {
      {with(make("click"), [](command& c) { c.X = 1.0001; }), "invalid position"},
      {with(make("key"), [](command& c) { c.Key = "enter"; c.Y = -0.5; }), "invalid position"},
      {with(make("move"), [](command& c) { c.X = std::nan(""); }), "invalid position"},
      {with(make("move"), [](command& c) { c.X = 1; c.Y = 1; }), nullptr},
      {make("release"), nullptr},
      {make("double"), nullptr},
      {with(make("key"), [](command& c) { c.Key = "alt+tab"; }), nullptr},
      {with(make("key"), [](command& c) { c.Key = "Enter"; }), "unsupported key"},
      {with(make("key"), [](command& c) { c.Key = "f5"; }), "unsupported key"},
      {make("text"), nullptr},
      {with(make("text"), [](command& c) { c.Text = std::string(2000, 'a'); }), nullptr},
      {with(make("text"), [](command& c) { c.Text = std::string(2001, 'a'); }), "invalid text"},
      // 2000 characters of two bytes each pass: characters are counted, not bytes.
      {with(make("text"), [](command& c) { for (int i = 0; i < 2000; ++i) c.Text += "\xC3\xA9"; }), nullptr},
      // Each ill-formed byte is one character.
      {with(make("text"), [](command& c) { c.Text = std::string(1999, 'a') + "\xFF\xFE"; }), "invalid text"},
      {with(make("text"), [](command& c) { c.Text = std::string("a\0b", 3); }), "invalid text"},
      {with(make("scroll"), [](command& c) { c.Delta = 11; }), "invalid scroll"},
      {with(make("scroll_x"), [](command& c) { c.Delta = -11; }), "invalid scroll"},
      {with(make("scroll"), [](command& c) { c.Delta = -10; }), nullptr},
      {with(make("relative"), [](command& c) { c.DX = 0.1; c.DY = -0.05; }), nullptr},
      {with(make("relative"), [](command& c) { c.DX = -1.01; }), "invalid relative movement"},
      {with(make("relative"), [](command& c) { c.DY = std::nan(""); }), "invalid relative movement"},
      {make("Move"), "unsupported action"},
      {make(""), "unsupported action"},
  };
  for (const auto& r : rows) {
    auto got = validate(r.input);
    if (!r.want) {
      EXPECT_TRUE(got) << r.input.Action << ": " << (got ? "" : got.error().text);
    } else {
      ASSERT_FALSE(got) << r.input.Action << " " << r.want;
      EXPECT_EQ(got.error().text, r.want) << r.input.Action;
    }
  }
}

TEST(EncodeInput, PointerRecordsAreWindowsImages) {
  command move = make("move");
  move.X = move.Y = 0.5;
  // Absolute coordinates are the fraction times 65535, truncated, whatever the screen size. 0.5
  // gives 32767 (from 32767.5), and 0.25 and 0.75 give 16383 and 49151.
  EXPECT_EQ(bytesOf(encodeInput(move, 1920, 1080)),
            (std::vector{mouseBytes(32767, 32767, 0, 0x8001)}));
  move.X = move.Y = 1;
  EXPECT_EQ(bytesOf(encodeInput(move, 1920, 1080)), (std::vector{mouseBytes(65535, 65535, 0, 0x8001)}));

  command dbl = make("double");
  dbl.X = 0.25;
  dbl.Y = 0.75;
  // After the move come two pairs of flag-2 and flag-4 records with no coordinates.
  EXPECT_EQ(bytesOf(encodeInput(dbl, 1920, 1080)),
            (std::vector{mouseBytes(16383, 49151, 0, 0x8001), mouseBytes(0, 0, 0, 2), mouseBytes(0, 0, 0, 4),
                         mouseBytes(0, 0, 0, 2), mouseBytes(0, 0, 0, 4)}));

  command right = make("right");
  // X and Y default to 0, so the click still begins with a move to 0, 0.
  EXPECT_EQ(bytesOf(encodeInput(right, 1920, 1080)),
            (std::vector{mouseBytes(0, 0, 0, 0x8001), mouseBytes(0, 0, 0, 8), mouseBytes(0, 0, 0, 0x10)}));

  command scroll = make("scroll");
  scroll.X = 0.5;
  scroll.Delta = 3;
  // Scroll moves to the point first, then sends the delta times 120 as data: 3 gives 360 and -10
  // gives -1200. scroll_x scales the same way under another flag.
  EXPECT_EQ(bytesOf(encodeInput(scroll, 1920, 1080)),
            (std::vector{mouseBytes(32767, 0, 0, 0x8001), mouseBytes(0, 0, 360, 0x0800)}));
  scroll.Delta = -10;
  EXPECT_EQ(bytesOf(encodeInput(scroll, 1920, 1080))[1], mouseBytes(0, 0, -1200, 0x0800));
  scroll.Action = "scroll_x";
  scroll.Delta = 2;
  EXPECT_EQ(bytesOf(encodeInput(scroll, 1920, 1080))[1], mouseBytes(0, 0, 240, 0x1000));

  command relative = make("relative");
  relative.DX = 0.1;
  relative.DY = -0.05;
  // A relative move is a single record with flag 1 and no leading move. Its fractions are scaled
  // by the screen size and truncated: 0.1 x 1920 = 192 and -0.05 x 1080 = -54.
  EXPECT_EQ(bytesOf(encodeInput(relative, 1920, 1080)), (std::vector{mouseBytes(192, -54, 0, 0x0001)}));
}

TEST(EncodeInput, KeyRecords) {
  command alt = make("key");
  alt.Key = "alt+tab";
  // A chord presses its keys in order with flag 0 and releases them in reverse with flag 2.
  EXPECT_EQ(bytesOf(encodeInput(alt, 1920, 1080)),
            (std::vector{keyBytes(18, 0, 0), keyBytes(9, 0, 0), keyBytes(9, 0, 2), keyBytes(18, 0, 2)}));
  command copy = make("key");
  copy.Key = "ctrl+c";
  EXPECT_EQ(bytesOf(encodeInput(copy, 1920, 1080)),
            (std::vector{keyBytes(17, 0, 0), keyBytes(67, 0, 0), keyBytes(67, 0, 2), keyBytes(17, 0, 2)}));

  // release sends one mouse record, then a key-up for each of four keys.
  EXPECT_EQ(bytesOf(encodeInput(make("release"), 1920, 1080)),
            (std::vector{mouseBytes(0, 0, 0, 0x54), keyBytes(16, 0, 2), keyBytes(17, 0, 2), keyBytes(18, 0, 2),
                         keyBytes(91, 0, 2)}));

  command unknown = make("key");
  unknown.Key = "Enter";
  // Unknown keys and actions give no records rather than an error.
  EXPECT_TRUE(encodeInput(unknown, 1920, 1080).empty());
  EXPECT_TRUE(encodeInput(make("Move"), 1920, 1080).empty());
}

TEST(EncodeInput, TextBecomesUnicodeUnits) {
  command text = make("text");
  text.Text = "\xC3\xA9\xF0\x9F\x98\x80";  // U+00E9 U+1F600
  // Each UTF-16 unit becomes a flag-4 record and then a flag-6 record, with the unit in the scan
  // field and virtual key 0. U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, are added to
  // 0xD800 and its low ten bits, 0x200, to 0xDC00, giving 0xD83D and 0xDE00.
  EXPECT_EQ(bytesOf(encodeInput(text, 1920, 1080)),
            (std::vector{keyBytes(0, 0xE9, 4), keyBytes(0, 0xE9, 6), keyBytes(0, 0xD83D, 4), keyBytes(0, 0xD83D, 6),
                         keyBytes(0, 0xDE00, 4), keyBytes(0, 0xDE00, 6)}));
  // Ill-formed bytes (a lone continuation, a truncated sequence, an encoded
  // surrogate) each stand for U+FFFD.
  text.Text = "\x80" "a" "\xE2\x82" "\xED\xA0\x80";
  auto records = encodeInput(text, 1920, 1080);
  std::vector<std::uint16_t> units;
  // Every second record carries a unit. The truncated two-byte sequence yields two U+FFFD and the
  // three-byte surrogate yields three.
  for (std::size_t i = 0; i < records.size(); i += 2) units.push_back(readKey(records[i]).scan);
  EXPECT_EQ(units, (std::vector<std::uint16_t>{0xFFFD, 'a', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  text.Text = "";
  EXPECT_TRUE(encodeInput(text, 1920, 1080).empty());
}

TEST(EncodeInput, UncheckedNumbersStayDefined) {
  command move = make("move");
  // Even unvalidated, infinity clamps to the int32 maximum and NaN becomes 0.
  move.X = std::numeric_limits<double>::infinity();
  move.Y = std::nan("");
  auto fields = readMouse(encodeInput(move, 1920, 1080)[0]);
  EXPECT_EQ(fields.dx, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(fields.dy, 0);
}

TEST(CommandJSON, UnknownKeysIgnoredAbsentKeysZero) {
  // Lenient mode skips the unknown "extra" key, and absent fields keep their zero or empty
  // defaults.
  auto parsed = decodeJSON<command>(R"({"action":"scroll","x":0.5,"delta":-3,"extra":true})", 0, jsonMode::lenient);
  ASSERT_TRUE(parsed);
  const command& c = *parsed;
  EXPECT_EQ(c.Action, "scroll");
  EXPECT_EQ(c.X, 0.5);
  EXPECT_EQ(c.Y, 0);
  EXPECT_EQ(c.Delta, -3);
  EXPECT_TRUE(c.Key.empty());
}

}  // namespace
}  // namespace oxae
