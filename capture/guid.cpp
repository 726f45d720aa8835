#include "capture/guid.h"

#include <string>
#include <vector>

namespace oxae {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

result<guidValue> guid(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != '{' && c != '}' && c != '-') digits.push_back(c);
  if (digits.size() != 32) return fail("Invalid GUID");
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int high = hexValue(digits[2 * i]), low = hexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return fail("Invalid GUID");
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  guidValue out;
  out.Data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
  out.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  out.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
  return out;
}

}  // namespace oxae
