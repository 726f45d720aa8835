/*
 * Folds UTF-8 text one code point at a time. nextCodePoint decodes each one. appendFolded looks it
 * up first in the one-to-many table, then in the table of runs, and copies it unchanged when
 * neither holds it. Both tables come from the included file and must be sorted ascending, because
 * both lookups are binary searches.
 */
#include "engine/phone/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace oxae {
namespace {

// A run maps every stride-th code point from first through last to itself plus delta; for example,
// first 10, last 20, stride 2, delta 5 maps 12 to 17 and leaves 13 alone.
struct foldRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// One code point that folds to up to three; the lookup skips the zero places.
struct foldMany {
  char32_t from;
  char32_t to[3];  // unused places are 0
};

#include "engine/phone/case_fold_table.inc"

constexpr char32_t replacement = 0xFFFD;

// The next code point of UTF-8 text; an invalid sequence reads as one U+FFFD per byte.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 2;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 3;
    value = lead & 0x07;
  } else {
    return replacement;
  }
  // Every failure below returns with only the lead consumed, so the bytes after it are read again
  // on their own.
  if (text.size() - at < length) return replacement;
  for (std::size_t i = 0; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return replacement;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return replacement;
  at += length;
  return value;
}

void appendFolded(std::u32string& out, char32_t c) {
  auto many = std::lower_bound(std::begin(foldManys), std::end(foldManys), c,
                               [](const foldMany& entry, char32_t value) { return entry.from < value; });
  if (many != std::end(foldManys) && many->from == c) {
    for (char32_t to : many->to) {
      if (to != 0) out.push_back(to);
    }
    return;
  }
  // The last run that starts at or before c.
  auto run = std::upper_bound(std::begin(foldRuns), std::end(foldRuns), c,
                              [](char32_t value, const foldRun& entry) { return value < entry.first; });
  if (run != std::begin(foldRuns)) {
    --run;
    if (c <= run->last && (c - run->first) % run->stride == 0) {
      out.push_back(static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta));
      return;
    }
  }
  out.push_back(c);
}

}  // namespace

std::u32string caseFolded(std::string_view utf8) {
  std::u32string out;
  // One slot per byte is enough for text without expansions; expanding entries may grow it.
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) appendFolded(out, nextCodePoint(utf8, at));
  return out;
}

bool lessFolded(std::string_view a, std::string_view b) { return caseFolded(a) < caseFolded(b); }

}  // namespace oxae
