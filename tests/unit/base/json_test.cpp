/*
 * Tests decoding and encoding of JSON against two records, each described by a jsonRecord
 * specialization whose fields tuple pairs a key with a member pointer. decodeJSON takes the text,
 * a byte limit and a mode. Strict mode refuses unknown keys, wrong types, trailing data and
 * over-long text, while lenient mode only skips unknown keys. parseJSON and parseLeadingJSON build
 * a generic json value, and decodeValue fills an existing record from it. encodeJSON writes a
 * record's fields in the tuple's order, and writeJSON writes a generic value with its keys sorted.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace oxae {

struct inner {
  std::string Name;
};
template <>
struct jsonRecord<inner> {
  // The only key of inner; the first test sends "NAME" for it, so letter case is ignored in nested
  // records as well.
  static constexpr auto fields = std::make_tuple(jsonField("name", &inner::Name));
};

struct sample {
  std::string Server;
  std::int64_t Count = 0;
  bool Ready = false;
  std::vector<std::string> Tags;
  // An empty optional is written as null, as the expected output of the writing test shows.
  std::optional<inner> Child;
  std::string Note;
};
template <>
struct jsonRecord<sample> {
  // encodeJSON writes keys in this tuple's order. Because of omitEmpty, note is left out while
  // empty and appears once it holds "n".
  static constexpr auto fields = std::make_tuple(
      jsonField("server", &sample::Server), jsonField("count", &sample::Count), jsonField("ready", &sample::Ready),
      jsonField("tags", &sample::Tags), jsonField("child", &sample::Child), jsonField("note", &sample::Note, omitEmpty));
};

TEST(JsonReading, StrictDecodesMatchingKeysInAnyLetterCase) {
  // A limit of 0 acts as no limit in these tests: {"server":"a"} decodes with 0 but is refused
  // with 10.
  auto got = decodeJSON<sample>(R"({"SERVER":"https://a","Count":3,"ready":true,"tags":["x","y"],"child":{"NAME":"c"}})", 0,
                                jsonMode::strict);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->Server, "https://a");
  EXPECT_EQ(got->Count, 3);
  EXPECT_TRUE(got->Ready);
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(got->Child);
  EXPECT_EQ(got->Child->Name, "c");
}

TEST(JsonReading, RefusalsInStrictMode) {
  struct refusal {
    const char* text;
    std::size_t limit;
  };
  // Every row must be refused. The limit row's text is 14 bytes against a limit of 10, and the
  // empty text is refused rather than giving a default record.
  const refusal cases[] = {
      {R"({"server":"a","extra":1})", 0},           // unknown key
      {R"({"child":{"name":"a","x":1}})", 0},       // unknown key in a nested record
      {R"({"server":"a"} {"server":"b"})", 0},      // two values
      {R"({"server":"a"}x)", 0},                    // trailing data
      {R"({"server":1})", 0},                       // wrong type: number for text
      {R"({"count":"1"})", 0},                      // wrong type: text for integer
      {R"({"count":1.5})", 0},                      // not an integer
      {R"({"ready":"true"})", 0},                   // text for boolean
      {R"({"tags":"x"})", 0},                       // text for list
      {R"({"tags":[1]})", 0},                       // wrong element type
      {R"(["server"])", 0},                         // not an object
      {R"({"server":"a"})", 10},                    // over the limit
      {R"({"server":"a",})", 0},                    // malformed
      {"", 0},                                      // empty
  };
  for (const auto& c : cases) {
    // The result converts to false on error; the text is printed so a failing row can be found.
    EXPECT_FALSE(decodeJSON<sample>(c.text, c.limit, jsonMode::strict)) << c.text;
  }
}

TEST(JsonReading, LenientModeIgnoresUnknownKeysButNotWrongTypes) {
  // The unknown key's whole value, object and array included, is skipped in lenient mode.
  auto got = decodeJSON<sample>(R"({"server":"a","extra":{"deep":[1]}})", 0, jsonMode::lenient);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Server, "a");
  // Lenient mode still refuses a boolean for a text field.
  EXPECT_FALSE(decodeJSON<sample>(R"({"server":true})", 0, jsonMode::lenient));
}

TEST(JsonReading, LimitIsInclusiveAndSpaceAroundIsAllowed) {
  std::string text = R"(  {"server":"a"}  )";
  // The text is 2 + 14 + 2 = 18 bytes. A limit of 18 passes and 17 fails, so the limit is
  // inclusive and counts the surrounding spaces.
  EXPECT_TRUE(decodeJSON<sample>(text, text.size(), jsonMode::strict));
  EXPECT_FALSE(decodeJSON<sample>(text, text.size() - 1, jsonMode::strict));
}

TEST(JsonReading, LastRepeatedKeyWinsWhateverItsCase) {
  // Case variants of one key are not refused as duplicates in strict mode; the value of the last
  // one seen is kept.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"server":"a","SERVER":"b"})", "b"},
      {R"({"Server":"a","server":"b","SERVER":"c"})", "c"},
      {R"({"server":"a","Server":"b","server":"c"})", "c"},
  };
  for (const auto& [text, want] : cases) {
    auto got = decodeJSON<sample>(text, 0, jsonMode::strict);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->Server, want) << text;
  }
}

TEST(JsonReading, NullLeavesTheFieldAsItWas) {
  sample value;
  value.Server = "kept";
  // parseJSON gives a generic value, and decodeValue writes into a record that already holds data,
  // so null can be checked against a prior value.
  auto parsed = parseJSON(R"({"server":null,"count":null})");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(decodeValue(*parsed, value, jsonMode::strict));
  EXPECT_EQ(value.Server, "kept");
}

TEST(JsonReading, DeepNestingIsRefusedWithoutCrashing) {
  // 100000 opening brackets: the parser must stop at a depth bound instead of recursing until the
  // stack runs out.
  std::string deep(100000, '[');
  EXPECT_FALSE(parseJSON(deep));
}

TEST(JsonReading, LeadingValueIgnoresWhatFollowsButNotACutValue) {
  // Only the first complete value is returned; the second object and the markup after it are not
  // read.
  auto first = parseLeadingJSON(R"( {"server":"a"} {"server":"b"} <html>)");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["server"], "a");
  EXPECT_FALSE(parseLeadingJSON(R"({"server":"a")"));
  EXPECT_FALSE(parseLeadingJSON("   "));
  EXPECT_FALSE(parseLeadingJSON(std::string(100000, '[')));
  // The whole-text parser still refuses the same trailing content.
  EXPECT_FALSE(parseJSON(R"({"server":"a"} x)"));
}

TEST(JsonWriting, RecordsInDeclarationOrderMapsSortedMarkupEscaped) {
  sample value;
  value.Server = "<a&b>";
  value.Count = 2;
  EXPECT_EQ(encodeJSON(value), R"({"server":"\u003ca\u0026b\u003e","count":2,"ready":false,"tags":[],"child":null})");
  value.Note = "n";
  EXPECT_TRUE(encodeJSON(value).ends_with(R"("note":"n"})"));
  // Written back, the keys come out sorted: alpha before zeta, though zeta is given first.
  json map = {{"zeta", 1}, {"alpha", "x>y"}};
  EXPECT_EQ(writeJSON(map), R"({"alpha":"x\u003ey","zeta":1})");
}

}  // namespace oxae
