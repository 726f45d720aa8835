#pragma once
// UTF-8 to UTF-16 without any platform call, for byte layouts built on every platform.

#include <string>
#include <string_view>

namespace oxae {

// Malformed UTF-8 becomes U+FFFD, one per bad byte.
std::u16string utf16(std::string_view utf8);

}  // namespace oxae
