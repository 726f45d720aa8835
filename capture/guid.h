#pragma once
// GUIDs from their registry text, for COM calls made without generated headers.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace oxae {

// Same layout as the Windows GUID.
struct guidValue {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  bool operator==(const guidValue&) const = default;
};
static_assert(sizeof(guidValue) == 16);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" → GUID; anything that does not decode to
// exactly 16 bytes is refused with "Invalid GUID".
result<guidValue> guid(std::string_view text);

}  // namespace oxae
