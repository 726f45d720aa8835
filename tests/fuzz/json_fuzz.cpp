// Strict and lenient JSON reading of a record must never crash, and what it accepts
// must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxae;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {jsonMode::strict, jsonMode::lenient}) {
    auto decoded = decodeJSON<pcProfile>(text, 16384, mode);
    if (!decoded) continue;
    auto again = decodeJSON<pcProfile>(encodeJSON(*decoded), 0, jsonMode::strict);
    if (!again || encodeJSON(*again) != encodeJSON(*decoded)) std::abort();
  }
  (void)parseJSON(text);
  return 0;
}
