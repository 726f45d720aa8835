#pragma once
// The pairing link a phone opens to join this PC, and its QR image.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/http.h"

namespace oxae {

class bridge;

inline constexpr int pairingQRSize = 320;

// "<mirror origin>/#pair=<id>&code=<code>&expires=<expiry>". The ID must be 12
// upper-case hexadecimal characters, the code 8 digits, and now earlier than expires.
result<std::string> pairingLink(std::string_view id, std::string_view code, std::int64_t expires, std::int64_t now);

// The text as a QR code (level M) drawn as a 320x320 grey PNG, quiet zone included.
result<std::string> pairingPNG(std::string_view text);

// {"image": PNG data URL, "expiresAt": expiry} for the current pairing code.
result<orderedJson> pairingQR(bridge& owner);
result<orderedJson> pairingQR(bridge& owner, std::int64_t now);

// GET /api/pairing-qr (and the hosted site's counterpart): 200 with the object, 409
// with the error text.
routeReply pairingQRReply(bridge& owner);

}  // namespace oxae
