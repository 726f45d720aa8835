/*
 * Builds the link a phone opens to pair with this PC and renders it as a QR code PNG. pairingQR
 * copies the bridge's shared state map under its mutex and pulls the active flag, ID, code and
 * expiry out of it. It then passes them through pairingLink and pairingPNG, and any failure along
 * that chain comes back as error text, which pairingQRReply turns into a 409 reply. The image is
 * drawn into a grey pixel buffer here and handed to libpng only for encoding.
 */
#include "host/pairing.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "base/qr.h"
#include "base/settings.h"
#include "host/bridge.h"

namespace oxae {

namespace {

constexpr const char* notSharing = "Mulai berbagi terlebih dahulu";
constexpr const char* codeUnavailable = "Kode pairing tidak tersedia atau sudah kedaluwarsa";
constexpr int quietModules = 4;

// Twelve characters, only digits and upper-case A to F, so lower-case hexadecimal is refused.
bool isComputerID(std::string_view id) {
  return id.size() == 12 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool isPairingCode(std::string_view code) {
  return code.size() == 8 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

// Wall-clock seconds since the Unix epoch, the same unit as the expiresAt value it is compared
// with.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Releases libpng's image resources on every return path, including the error returns after a
// failed write call.
struct pngImage {
  png_image image{};
  ~pngImage() { png_image_free(&image); }
};

routeReply jsonReply(int status, const orderedJson& value) {
  return {status, "application/json", writeJSON(value) + "\n", {}};
}

}  // namespace

result<std::string> pairingLink(std::string_view id, std::string_view code, std::int64_t expires, std::int64_t now) {
  // The test is now >= expires, so a code is already refused during its expiry second.
  if (!isComputerID(id) || !isPairingCode(code) || now >= expires) return fail(codeUnavailable);
  const std::string& origin = currentSettings().mirrorOrigin;
  std::string link = origin;
  link += "/#pair=";
  link += id;
  link += "&code=";
  link += code;
  link += "&expires=";
  link += std::to_string(expires);
  return link;
}

result<std::string> pairingPNG(std::string_view text) {
  auto symbol = qrEncode(text);
  if (!symbol) return std::unexpected(symbol.error());
  const int width = symbol->width;
  const int modules = width + 2 * quietModules;
  // The symbol plus four quiet modules on each side must fit at one pixel per module at least;
  // otherwise scale below would be zero.
  if (modules > pairingQRSize) return fail("qr: content too large for the image");
  // Whole pixels per module keep every module the same size; what is left over widens
  // the quiet zone evenly.
  const int scale = pairingQRSize / modules;
  // Example: a 33-module symbol gives modules 41 and scale 320/41 = 7, so the drawn width is 231
  // and offset is (320-231)/2 = 44, leaving 44 white pixels on the left and 45 on the right.
  const int offset = (pairingQRSize - width * scale) / 2;

  // The buffer starts all white (0xFF), and each dark module is filled with 0 as scale rows of
  // scale pixels.
  std::vector<png_byte> pixels(static_cast<std::size_t>(pairingQRSize) * pairingQRSize, 0xFF);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!symbol->at(x, y)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = pixels.data() + static_cast<std::size_t>(offset + y * scale + dy) * pairingQRSize;
        std::fill_n(row + offset + x * scale, scale, png_byte{0});
      }
    }
  }

  pngImage png;
  png.image.version = PNG_IMAGE_VERSION;
  png.image.width = pairingQRSize;
  png.image.height = pairingQRSize;
  png.image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // Asks libpng for the encoded size first, allocates that much, then writes; size receives the
  // real length, so the string is trimmed to it afterwards.
  if (!png_image_write_get_memory_size(png.image, size, 0, pixels.data(), 0, nullptr)) {
    return fail(std::string("png: ") + png.image.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png.image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return fail(std::string("png: ") + png.image.message);
  }
  out.resize(size);
  return out;
}

result<orderedJson> pairingQR(bridge& owner, std::int64_t now) {
  bool active = false;
  std::string id;
  std::string code;
  std::int64_t expires = 0;
  stateMap state;
  {
    mutexLock lock(owner.mu);
    // The whole map is copied so the lock is held only for the copy, not for the QR and PNG work.
    state = owner.state;
  }
  auto find = [&](const char* key) -> const stateValue* {
    auto it = state.find(key);
    return it == state.end() ? nullptr : &it->second;
  };
  // A missing key or a value of another type keeps the default (inactive, empty ID and code,
  // expiry 0), and pairingLink refuses those values.
  if (auto* value = find("active"); value && std::holds_alternative<bool>(*value)) active = std::get<bool>(*value);
  if (auto* value = find("id"); value && std::holds_alternative<std::string>(*value)) id = std::get<std::string>(*value);
  if (auto* value = find("code"); value && std::holds_alternative<std::string>(*value)) code = std::get<std::string>(*value);
  if (auto* value = find("expiresAt"); value && std::holds_alternative<std::int64_t>(*value)) expires = std::get<std::int64_t>(*value);
  if (!active) return fail(notSharing);
  auto link = pairingLink(id, code, expires, now);
  if (!link) return std::unexpected(link.error());
  auto png = pairingPNG(*link);
  if (!png) return std::unexpected(png.error());
  orderedJson out = orderedJson::object();
  // The PNG bytes become a base64 data URL so the page can use the string directly as an image
  // source.
  out["image"] = "data:image/png;base64," + base64Encode(*png);
  out["expiresAt"] = expires;
  return out;
}

result<orderedJson> pairingQR(bridge& owner) { return pairingQR(owner, unixNow()); }

routeReply pairingQRReply(bridge& owner) {
  auto made = pairingQR(owner);
  if (!made) {
    orderedJson body = orderedJson::object();
    body["error"] = made.error().text;
    // Every failure, whether not sharing, an expired code or an encoding error, is answered with
    // 409 and the text in an "error" field.
    return jsonReply(409, body);
  }
  return jsonReply(200, *made);
}

}  // namespace oxae
