/*
 * Checks the bytes that statusDialogTemplate builds by reading them back field by field with
 * templateReader: a header, then one record per control in the order of the items table, each
 * starting on a 4-byte boundary. Each run switches the language through languageFolder first, so
 * the same layout is checked with both the Indonesian and the English texts. The plain-text forms
 * from statusFallbackText and statusDialogText, and the UTF-8 to UTF-16 conversion the template
 * relies on, are checked against literal strings.
 */
#include "shell/status_dialog.h"

#include <gtest/gtest.h>

#include "language_fixture.h"
#include "shell/utf16.h"

namespace oxae {
namespace {

// Reads a dialog template back, checking alignment as it goes.
class templateReader {
 public:
  explicit templateReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  // Reads little-endian: bytes 0x34, 0x12 give 0x1234. Reading past the end records a failure,
  // returns 0 and leaves the position where it was, so one short buffer does not crash the rest of
  // the test.
  std::uint16_t u16() {
    EXPECT_LE(at_ + 2, bytes_.size());
    if (at_ + 2 > bytes_.size()) return 0;
    std::uint16_t value = std::uint16_t(bytes_[at_] | (bytes_[at_ + 1] << 8));
    at_ += 2;
    return value;
  }
  std::uint32_t u32() {
    // The low half comes first, so the two reads must stay in this order.
    std::uint32_t low = u16();
    return low | (std::uint32_t(u16()) << 16);
  }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  // Reads units up to and including a zero terminator, so an empty string costs two bytes. Running
  // out of bytes before a zero counts as a test failure.
  std::u16string text() {
    std::u16string out;
    while (at_ + 2 <= bytes_.size()) {
      char16_t unit = u16();
      if (unit == 0) return out;
      out.push_back(unit);
    }
    ADD_FAILURE() << "unterminated text";
    return out;
  }
  // Skips the padding before an item; the padding must be zero bytes.
  void alignTo4() {
    // Stops at the end of the buffer as well, so a buffer that ends off a boundary does not loop
    // or read out of range.
    while (at_ % 4 != 0 && at_ < bytes_.size()) {
      EXPECT_EQ(bytes_[at_], 0) << "padding at " << at_;
      ++at_;
    }
  }
  std::size_t offset() const { return at_; }

 private:
  // Holds only a reference, so the vector must outlive the reader.
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

struct expectedItem {
  std::uint16_t id;
  std::uint16_t atom;
  std::int16_t x, y, cx, cy;
  std::uint32_t style;
  std::string indonesian;
  std::string english;
};

// Item 105 shows this path as given, so its text is the same in both languages.
const std::string logPath = "/home/ana/.local/share/Oxa-bridge/bridge.log";

// Listed in the order the records appear in the template, which is not id order: 106 comes before
// 103. An empty string means the record carries only the zero terminator.
const std::vector<expectedItem> items = {
    {101, 0x82, 12, 12, 20, 20, 0x50000003, "", ""},
    {102, 0x82, 48, 12, 228, 12, 0x50000000, "Oxae-bridge 1.0-rc20", "Oxae-bridge 1.0-rc20"},
    {106, 0x82, 48, 30, 228, 26, 0x50000000,
     "Ombrix dan Corvane dalam satu penghubung.\r\nAplikasi HP, desktop, berkas, dan terminal ADB.",
     "Ombrix and Corvane in one bridge.\r\nPhone apps, desktop, files, and ADB terminal."},
    {103, 0x82, 48, 62, 228, 34, 0x50000000,
     "Oxae-bridge berjalan di latar.\r\nMenutup browser tidak menghentikan penghubung.\r\nUntuk berhenti, pilih Tutup "
     "Oxae-bridge di tray.",
     "Oxae-bridge runs in the background.\r\nClosing your browser does not stop the bridge.\r\nTo stop, select Quit "
     "Oxae-bridge in the tray."},
    {104, 0x82, 48, 102, 228, 10, 0x50000000, "Lokasi log:", "Log Location:"},
    {105, 0x81, 48, 115, 228, 18, 0x50810844, logPath, logPath},
    {107, 0x82, 190, 143, 86, 30, 0x5000000E, "", ""},
    {108, 0x82, 48, 180, 228, 26, 0x50000002, "Dikembangkan oleh\r\nOxae \u2013 Digital Application",
     "Developed by\r\nOxae \u2013 Digital Application"},
    {1, 0x80, 224, 214, 52, 14, 0x50010001, "OK", "OK"},
};

TEST(statusDialogTemplate, LayoutAndTextsInBothLanguages) {
  test::languageFolder language;
  // The template is rebuilt after each language switch, so its texts come from the language chosen
  // in this pass.
  for (const char* code : {"id", "en"}) {
    SCOPED_TRACE(code);
    language.use(code);
    bool english = std::string(code) == "en";
    auto bytes = statusDialogTemplate(logPath);
    templateReader in(bytes);
    EXPECT_EQ(in.u32(), 0x80C808C0u);
    EXPECT_EQ(in.u32(), 0u);
    // The header's item count has to match the table, nine records, or the loop below would read
    // the wrong bytes.
    EXPECT_EQ(in.u16(), items.size());
    EXPECT_EQ(in.i16(), 0);
    EXPECT_EQ(in.i16(), 0);
    EXPECT_EQ(in.i16(), 288);
    EXPECT_EQ(in.i16(), 236);
    EXPECT_EQ(in.u16(), 0);  // menu
    EXPECT_EQ(in.u16(), 0);  // class
    EXPECT_EQ(in.text(), utf16(english ? "About Oxae-bridge" : "Tentang Oxae-bridge"));
    EXPECT_EQ(in.u16(), 9);
    EXPECT_EQ(in.text(), u"Segoe UI");
    for (const auto& item : items) {
      SCOPED_TRACE(item.id);
      in.alignTo4();
      EXPECT_EQ(in.offset() % 4, 0u);
      EXPECT_EQ(in.u32(), item.style);
      EXPECT_EQ(in.u32(), 0u);
      EXPECT_EQ(in.i16(), item.x);
      EXPECT_EQ(in.i16(), item.y);
      EXPECT_EQ(in.i16(), item.cx);
      EXPECT_EQ(in.i16(), item.cy);
      EXPECT_EQ(in.u16(), item.id);
      // The fixed 0xFFFF word comes before item.atom, so the control type is read as a number
      // rather than as a name.
      EXPECT_EQ(in.u16(), 0xFFFF);
      EXPECT_EQ(in.u16(), item.atom);
      EXPECT_EQ(in.text(), utf16(english ? item.english : item.indonesian));
      EXPECT_EQ(in.u16(), 0);  // creation data
    }
    // After the last record's trailing zero word there must be no padding or extra bytes.
    EXPECT_EQ(in.offset(), bytes.size()) << "nothing after the last item";
  }
}

TEST(statusDialogTemplate, FirstItemStartsOnTheNextBoundary) {
  // Header 18 bytes, menu and class 4, "Tentang Oxae-bridge" 40, point size 2, "Segoe UI"
  // 18: 82 bytes, so two zero bytes and the first item at 84.
  test::languageFolder language;
  language.use("id");
  // The path appears only in item 105, so a short one leaves the bytes before the first item
  // unchanged.
  auto bytes = statusDialogTemplate("C:\\a.log");
  ASSERT_GT(bytes.size(), 90u);
  EXPECT_EQ(bytes[82], 0);
  EXPECT_EQ(bytes[83], 0);
  // The first item's style 0x50000003 is stored low byte first, so byte 84 holds 0x03 and byte 87
  // holds 0x50.
  EXPECT_EQ(bytes[84], 0x03);
  EXPECT_EQ(bytes[87], 0x50);
}

// No languageFolder is set up here, and the Indonesian text is expected; lines after the first
// three are indented with an em space and the path follows "Log: ".
TEST(statusFallbackText, MatchesTheInformationBox) {
  EXPECT_EQ(statusFallbackText("C:\\Users\\ana\\AppData\\Local\\Oxa-bridge\\bridge.log"),
            "Oxae-bridge 1.0-rc20\nOmbrix dan Corvane dalam satu penghubung.\nOxae \u2013 Digital Application\n\n"
            "\u2003Oxae-bridge berjalan di latar.\n\n\u2003Menutup browser tidak menghentikan penghubung.\n"
            "\u2003Untuk berhenti, pilih Tutup Oxae-bridge di tray.\n\n"
            "\u2003Log: C:\\Users\\ana\\AppData\\Local\\Oxa-bridge\\bridge.log");
}

TEST(statusDialogText, EnglishWhenNotIndonesian) {
  test::languageFolder language;
  language.use("en");
  auto text = statusDialogText("/tmp/bridge.log");
  // The template's CRLF line breaks become single newlines here, and the path sits on its own line
  // under "Log Location:".
  EXPECT_EQ(text,
            "Oxae-bridge 1.0-rc20\n\nOmbrix and Corvane in one bridge.\nPhone apps, desktop, files, and ADB terminal.\n\n"
            "Oxae-bridge runs in the background.\nClosing your browser does not stop the bridge.\n"
            "To stop, select Quit Oxae-bridge in the tray.\n\nLog Location:\n/tmp/bridge.log\n\n"
            "Developed by\nOxae \u2013 Digital Application");
}

TEST(utf16, ConvertsAndReplacesMalformedInput) {
  struct conversion {
    std::string utf8;
    std::u16string expected;
  };
  // A four-byte sequence becomes a surrogate pair. Invalid input gives one U+FFFD for each
  // rejected byte: two for the overlong pair, three for the encoded surrogate, two for the
  // cut-short sequence.
  const conversion cases[] = {
      {"abc", u"abc"},
      {"\xe2\x80\x93", u"\u2013"},
      {"\xf0\x9f\x93\xb1", u"\U0001F4F1"},
      {"a\xffz", u"a\uFFFDz"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},      // overlong "/"
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xe2\x80", u"\uFFFD\uFFFD"},      // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(utf16(c.utf8), c.expected) << c.utf8;
}

}  // namespace
}  // namespace oxae
