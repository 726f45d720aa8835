#include "capture/input.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace oxae {
namespace {

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
std::uint32_t get32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}
std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// Truncation toward zero into 32 bits; NaN and out-of-range values of unchecked
// commands clamp instead of being undefined.
std::int32_t truncate32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

const std::map<std::string_view, std::vector<std::uint16_t>>& keys() {
  static const std::map<std::string_view, std::vector<std::uint16_t>> table = {
      {"enter", {13}},     {"tab", {9}},        {"escape", {27}},    {"backspace", {8}},
      {"delete", {46}},    {"left", {37}},      {"up", {38}},        {"right", {39}},
      {"down", {40}},      {"home", {36}},      {"end", {35}},       {"win", {91}},
      {"ctrl+c", {17, 67}}, {"ctrl+v", {17, 86}}, {"ctrl+a", {17, 65}}, {"alt+tab", {18, 9}},
  };
  return table;
}

bool continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// One code point from the front of text and the bytes it used; ill-formed input
// gives U+FFFD for a single byte.
std::pair<char32_t, std::size_t> decodeOne(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  constexpr std::pair<char32_t, std::size_t> bad{0xFFFD, 1};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return bad;
  }
  if (text.size() < length) return bad;
  if (byte(1) < low || byte(1) > high) return bad;
  for (std::size_t i = 2; i < length; ++i)
    if (!continuation(byte(i))) return bad;
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = value << 6 | (byte(i) & 0x3F);
  return {value, length};
}

}  // namespace

inputRecord mouseRecord(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  inputRecord record;
  record.Kind = inputMouse;
  put32(&record.Data[0], static_cast<std::uint32_t>(dx));
  put32(&record.Data[4], static_cast<std::uint32_t>(dy));
  put32(&record.Data[8], static_cast<std::uint32_t>(data));
  put32(&record.Data[12], flags);
  return record;
}

inputRecord keyRecord(std::uint16_t virtualKey, std::uint16_t scan, std::uint32_t flags) {
  inputRecord record;
  record.Kind = inputKeyboard;
  put16(&record.Data[0], virtualKey);
  put16(&record.Data[2], scan);
  put32(&record.Data[4], flags);
  return record;
}

mouseFields readMouse(const inputRecord& record) {
  return {static_cast<std::int32_t>(get32(&record.Data[0])), static_cast<std::int32_t>(get32(&record.Data[4])),
          static_cast<std::int32_t>(get32(&record.Data[8])), get32(&record.Data[12])};
}

keyFields readKey(const inputRecord& record) {
  return {get16(&record.Data[0]), get16(&record.Data[2]), get32(&record.Data[4])};
}

const std::vector<std::uint16_t>& keyTable(std::string_view name) {
  static const std::vector<std::uint16_t> none;
  auto found = keys().find(name);
  return found == keys().end() ? none : found->second;
}

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [value, used] = decodeOne(text);
    out.push_back(value);
    text.remove_prefix(used);
  }
  return out;
}

status validate(const command& input) {
  // Written so that NaN fails too.
  if (!(input.X >= 0 && input.X <= 1 && input.Y >= 0 && input.Y <= 1)) return fail("invalid position");
  const std::string& action = input.Action;
  if (action == "up" || action == "down" || action == "move" || action == "click" || action == "right" ||
      action == "double" || action == "release")
    return {};
  if (action == "key") {
    if (keyTable(input.Key).empty()) return fail("unsupported key");
    return {};
  }
  if (action == "text") {
    if (input.Text.find('\0') != std::string::npos) return fail("invalid text");
    std::size_t count = 0;
    std::string_view rest = input.Text;
    while (!rest.empty()) {
      if (++count > longestText) return fail("invalid text");
      rest.remove_prefix(decodeOne(rest).second);
    }
    return {};
  }
  if (action == "scroll" || action == "scroll_x") {
    if (input.Delta < -10 || input.Delta > 10) return fail("invalid scroll");
    return {};
  }
  if (action == "relative") {
    if (!(input.DX >= -1 && input.DX <= 1 && input.DY >= -1 && input.DY <= 1)) return fail("invalid relative movement");
    return {};
  }
  return fail("unsupported action");
}

std::vector<inputRecord> encodeInput(const command& input, int width, int height) {
  const std::string& action = input.Action;
  auto move = [&] {
    return mouseRecord(truncate32(input.X * 65535), truncate32(input.Y * 65535), 0, mouseMove | mouseAbsolute);
  };
  auto button = [](std::uint32_t flags) { return mouseRecord(0, 0, 0, flags); };
  // Delta × 120 in 32 bits, wrapping like the Windows field would for unchecked input.
  auto wheel = [&](std::uint32_t flags) {
    auto amount = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(input.Delta) * wheelDelta));
    return mouseRecord(0, 0, amount, flags);
  };

  if (action == "move") return {move()};
  if (action == "down") return {move(), button(mouseLeftDown)};
  if (action == "up") return {move(), button(mouseLeftUp)};
  if (action == "click") return {move(), button(mouseLeftDown), button(mouseLeftUp)};
  if (action == "right") return {move(), button(mouseRightDown), button(mouseRightUp)};
  if (action == "double")
    return {move(), button(mouseLeftDown), button(mouseLeftUp), button(mouseLeftDown), button(mouseLeftUp)};
  if (action == "scroll") return {move(), wheel(mouseWheel)};
  if (action == "scroll_x") return {move(), wheel(mouseHorizontalWheel)};
  if (action == "relative")
    return {mouseRecord(truncate32(width * input.DX), truncate32(height * input.DY), 0, mouseMove)};
  if (action == "release")
    return {button(mouseLeftUp | mouseRightUp | mouseMiddleUp), keyRecord(16, 0, keyUp), keyRecord(17, 0, keyUp),
            keyRecord(18, 0, keyUp), keyRecord(91, 0, keyUp)};
  if (action == "key") {
    const auto& virtualKeys = keyTable(input.Key);
    std::vector<inputRecord> records;
    for (auto vk : virtualKeys) records.push_back(keyRecord(vk, 0, 0));
    for (auto it = virtualKeys.rbegin(); it != virtualKeys.rend(); ++it) records.push_back(keyRecord(*it, 0, keyUp));
    return records;
  }
  if (action == "text") {
    std::vector<inputRecord> records;
    auto unit = [&](std::uint16_t value) {
      records.push_back(keyRecord(0, value, keyUnicode));
      records.push_back(keyRecord(0, value, keyUnicode | keyUp));
    };
    for (char32_t point : codePoints(input.Text)) {
      if (point > 0xFFFF) {
        point -= 0x10000;
        unit(static_cast<std::uint16_t>(0xD800 + (point >> 10)));
        unit(static_cast<std::uint16_t>(0xDC00 + (point & 0x3FF)));
      } else {
        unit(static_cast<std::uint16_t>(point));
      }
    }
    return records;
  }
  return {};
}

}  // namespace oxae
