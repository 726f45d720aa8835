#pragma once
// Remote input commands: checking them and turning them into Windows INPUT record
// images, which both backends play (SendInput on Windows, XTest on X11).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/capture_provider.h"

namespace oxae {

// The 40-byte image of the Windows INPUT structure (x64 layout, little-endian).
struct inputRecord {
  std::uint32_t Kind = 0;  // 0 mouse, 1 keyboard
  std::uint32_t Pad = 0;
  std::array<std::uint8_t, 32> Data{};

  bool operator==(const inputRecord&) const = default;
};
static_assert(sizeof(inputRecord) == 40);

inline constexpr std::uint32_t inputMouse = 0;
inline constexpr std::uint32_t inputKeyboard = 1;

// MOUSEEVENTF_* and KEYEVENTF_* values.
inline constexpr std::uint32_t mouseMove = 0x0001;
inline constexpr std::uint32_t mouseLeftDown = 0x0002;
inline constexpr std::uint32_t mouseLeftUp = 0x0004;
inline constexpr std::uint32_t mouseRightDown = 0x0008;
inline constexpr std::uint32_t mouseRightUp = 0x0010;
inline constexpr std::uint32_t mouseMiddleUp = 0x0040;
inline constexpr std::uint32_t mouseWheel = 0x0800;
inline constexpr std::uint32_t mouseHorizontalWheel = 0x1000;
inline constexpr std::uint32_t mouseAbsolute = 0x8000;
inline constexpr std::uint32_t keyUp = 0x0002;
inline constexpr std::uint32_t keyUnicode = 0x0004;
inline constexpr int wheelDelta = 120;

inputRecord mouseRecord(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags);
inputRecord keyRecord(std::uint16_t virtualKey, std::uint16_t scan, std::uint32_t flags);

// The fields back out of a record, for players of records other than SendInput.
struct mouseFields {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t data = 0;
  std::uint32_t flags = 0;
};
struct keyFields {
  std::uint16_t virtualKey = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
};
mouseFields readMouse(const inputRecord& record);
keyFields readKey(const inputRecord& record);

// The virtual keys a key name presses, in order; empty for a name not in the table.
// Names match exactly.
const std::vector<std::uint16_t>& keyTable(std::string_view name);

inline constexpr std::size_t longestText = 2000;

status validate(const command& input);

// The records for one command on a width × height primary display; empty for an
// unknown action or key. Works on unchecked commands too (out-of-range numbers are
// clamped), so the internally made "release" needs no validation.
std::vector<inputRecord> encodeInput(const command& input, int width, int height);

// UTF-8 decoding where each ill-formed byte stands for one U+FFFD.
std::vector<char32_t> codePoints(std::string_view text);

}  // namespace oxae
