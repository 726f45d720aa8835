#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace oxae {

std::string sha256Hex(std::string_view data);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);
result<std::string> base64Decode(std::string_view text);

}  // namespace oxae
