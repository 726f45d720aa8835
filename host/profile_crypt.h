#pragma once
// Protection of the stored PC profile for the current user: DPAPI on Windows,
// AES-256-GCM under a per-user key file on Linux.

#include <string>
#include <string_view>

#include "base/error.h"

namespace oxae {

enum class cryptDirection { protect, unprotect };

// Input and output are each 1 to 65536 bytes. Data protected by another user, on
// another machine or under another key does not unprotect.
result<std::string> profileCrypt(std::string_view input, cryptDirection direction);

}  // namespace oxae
