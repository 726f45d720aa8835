/*
 * Tests the pairing link and the QR code that the bridge gives out while sharing. pairingLink
 * builds the link from an ID, a code and an expiry, and refuses malformed or expired input.
 * pairingQR and pairingQRReply read the bridge's shared state and render that link as a PNG data
 * URL inside JSON. Each fixture test installs settings whose mirror origin is the test constant
 * and restores the old settings in TearDown, so every link starts with that origin. The image
 * checks decode the PNG with libpng, measure modules and the quiet zone pixel by pixel, and then
 * run the zbarimg reader to confirm the encoded text.
 */
#include "host/pairing.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/settings.h"
#include "host/bridge.h"

namespace oxae {
namespace {
namespace fs = std::filesystem;

constexpr const char* mirror = "https://mirror.example.test";
// Shared refusal text. pairingLink and pairingQR both return it for malformed IDs or codes, for
// expired codes and for a state that has not registered yet.
constexpr const char* unavailable = "Kode pairing tidak tersedia atau sudah kedaluwarsa";

// pairingQRReply and the one-argument pairingQR take no time from the caller, so expiries in these
// tests are built from the real clock plus 300 seconds.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Decoded 8-bit grayscale pixels stored row by row. at(x, y) reads index y * width + x with no
// bounds check, so callers must keep x below width and y below height.
struct grayImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  unsigned char at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Uses libpng's simplified API. Setting format to PNG_FORMAT_GRAY after begin_read makes libpng
// convert any colour input to one gray byte per pixel, and PNG_IMAGE_SIZE sizes the buffer for
// that format. On failure it records a non-fatal failure and returns an empty 0 by 0 image, so
// later size assertions fail instead of reading out of range.
grayImage decodePNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  grayImage out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return out;
  }
  image.format = PNG_FORMAT_GRAY;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng use the minimal stride, which matches the y * width layout that
  // at() assumes.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "PNG does not decode: " << image.message;
    png_image_free(&image);
    return {};
  }
  return out;
}

// The PNG bytes behind a "data:image/png;base64," URL.
std::string pngOf(const std::string& dataURL) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(dataURL.starts_with(prefix));
  auto bytes = base64Decode(dataURL.substr(prefix.size()));
  // EXPECT rather than ASSERT lets the helper still return a value. An undecodable payload yields
  // an empty string, which decodePNG then reports as not a PNG.
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// What a real QR reader finds in the image.
std::string scan(const std::string& png) {
  // mkstemp needs a writable buffer ending in XXXXXX. It creates the file and replaces the Xs in
  // place with a unique suffix.
  std::string pattern = (fs::temp_directory_path() / "oxae-qr-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  // The descriptor is closed above because the bytes go through an ofstream. The unique name gets
  // a .png extension before the write.
  const fs::path file = fs::path(pattern).replace_extension(".png");
  fs::rename(pattern, file);
  std::ofstream(file, std::ios::binary) << png;
  // --raw prints only the decoded text and -q drops the summary, so the output is just the
  // payload. stderr is discarded. If the reader is missing or finds no symbol, the output stays
  // empty and the comparison fails.
  std::string command = "zbarimg --raw -q '" + file.string() + "' 2>/dev/null";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    ::pclose(pipe);
  }
  // The temporary image is removed whether or not the reader ran.
  fs::remove(file);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// SetUp saves the current settings and installs a copy pointing at the test mirror, then makes a
// fresh bridge. TearDown restores the saved settings for later tests.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    settings custom = currentSettings();
    saved = custom;
    custom.mirrorOrigin = mirror;
    replaceSettings(custom);
    owner = newBridge();
  }
  void TearDown() override { replaceSettings(saved); }

  // Builds a state where sharing is active and waiting on a server, then overlays the extra keys.
  // The write happens under owner->mu, which guards state. With no extras there is no id, code or
  // expiresAt, which is the just-started case.
  void share(stateMap extra) {
    mutexLock lock(owner->mu);
    owner->state = {{"active", true}, {"state", std::string("waiting")}, {"server", std::string("https://own.example.net")}};
    for (auto& [key, value] : extra) owner->state[key] = value;
  }

  settings saved;
  std::unique_ptr<bridge> owner;
};

TEST_F(Pairing, LinkFormatAndChecks) {
  // With now one second before expiry the link is still issued. It carries the ID, the code and
  // the expiry as fragment parameters after the mirror origin.
  const std::int64_t expires = 1'700'000'300;
  auto link = pairingLink("0123456789AB", "01234567", expires, expires - 1);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "https://mirror.example.test/#pair=0123456789AB&code=01234567&expires=1700000300");

  struct refused {
    const char* what;
    std::string id;
    std::string code;
    std::int64_t now;
  };
  // The ID must be exactly 12 upper-case hex digits and the code exactly 8 decimal digits. now
  // must be strictly before expires, so now == expires already counts as expired.
  const std::vector<refused> cases = {
      {"lower-case ID", "0123456789ab", "01234567", expires - 10},
      {"short ID", "0123456789A", "01234567", expires - 10},
      {"long ID", "0123456789ABC", "01234567", expires - 10},
      {"ID beyond F", "0123456789AG", "01234567", expires - 10},
      {"short code", "0123456789AB", "0123456", expires - 10},
      {"code with letter", "0123456789AB", "0123456a", expires - 10},
      {"empty", "", "", expires - 10},
      {"the second of expiry", "0123456789AB", "01234567", expires},
      {"after expiry", "0123456789AB", "01234567", expires + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = pairingLink(c.id, c.code, expires, c.now);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, unavailable);
  }
}

TEST_F(Pairing, QRNeedsActiveSharingAndACurrentCode) {
  const std::int64_t now = unixNow();
  struct stateCase {
    const char* what;
    stateMap state;
    std::int64_t now;
    const char* error;
  };
  const std::string id = "0123456789AB";
  const std::string code = "87654321";
  // Anything but a boolean true in active gives the start-sharing text. An active state without a
  // well-formed id, code and numeric expiresAt gives the unavailable text. A string "true" or a
  // string expiry is refused, not converted.
  const std::vector<stateCase> cases = {
      {"stopped", {{"active", false}}, now, "Mulai berbagi terlebih dahulu"},
      {"active as text", {{"active", std::string("true")}}, now, "Mulai berbagi terlebih dahulu"},
      {"registered not yet", {{"active", true}, {"state", std::string("connecting")}}, now, unavailable},
      {"lower-case ID", {{"active", true}, {"id", std::string("0123456789ab")}, {"code", code}, {"expiresAt", now + 300}}, now, unavailable},
      {"expiry as text", {{"active", true}, {"id", id}, {"code", code}, {"expiresAt", std::to_string(now + 300)}}, now, unavailable},
      {"the second of expiry", {{"active", true}, {"id", id}, {"code", code}, {"expiresAt", now + 300}}, now + 300, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      mutexLock lock(owner->mu);
      owner->state = c.state;
    }
    auto got = pairingQR(*owner, c.now);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
  }

  // Right after start, before the relay registered the PC.
  share({});
  // The HTTP form maps this refusal to status 409 with a JSON body holding only an error field.
  auto reply = pairingQRReply(*owner);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.contentType, "application/json");
  EXPECT_EQ(json::parse(reply.body), json::parse(std::string(R"({"error":")") + unavailable + "\"}"));
}

TEST_F(Pairing, ImageIsAReadableQRWithQuietZone) {
  const std::int64_t expires = unixNow() + 300;
  share({{"id", std::string("0A1B2C3D4E5F")}, {"code", std::string("13572468")}, {"expiresAt", expires}});

  auto reply = pairingQRReply(*owner);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.contentType, "application/json");
  auto body = json::parse(reply.body);
  // The success body has exactly two keys: expiresAt, echoed as a number, and image, a PNG data
  // URL.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body["expiresAt"], expires);

  const std::string png = pngOf(body["image"]);
  grayImage image = decodePNG(png);
  ASSERT_EQ(image.width, 320);
  ASSERT_EQ(image.height, 320);

  // Only black and white, dark modules on a light background.
  int left = image.width, top = image.height, right = -1, bottom = -1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned char v = image.at(x, y);
      ASSERT_TRUE(v == 0 || v == 255) << x << "," << y;
      if (v != 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  // At least one dark pixel must exist, and the dark bounding box must be square.
  ASSERT_GE(right, left);
  const int side = right - left + 1;
  EXPECT_EQ(side, bottom - top + 1);

  // The top-left finder pattern starts with seven dark modules in a row.
  int run = 0;
  while (left + run < image.width && image.at(left + run, top) == 0) ++run;
  // The top row of the finder pattern is 7 dark modules, so the dark run from the top-left corner
  // gives the pixel scale. For example, a run of 21 pixels means 3 pixels per module.
  ASSERT_EQ(run % 7, 0);
  const int scale = run / 7;
  ASSERT_GT(scale, 0);
  ASSERT_EQ(side % scale, 0);
  const int modules = side / scale;
  // QR symbols are 17 + 4 × version modules per side, so modules - 17 must be a multiple of 4.
  // Version 1 is 21 and version 3 is 29.
  EXPECT_EQ((modules - 17) % 4, 0) << "not a QR symbol size: " << modules;

  // Every module is a uniform square, and at least four white modules surround the symbol.
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      const unsigned char first = image.at(left + mx * scale, top + my * scale);
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          ASSERT_EQ(image.at(left + mx * scale + dx, top + my * scale + dy), first) << mx << "," << my;
        }
      }
    }
  }
  // Quiet zone of at least four modules on each side. At scale 8 the outermost dark pixel must be
  // 32 or more pixels from every edge.
  EXPECT_GE(left, 4 * scale);
  EXPECT_GE(top, 4 * scale);
  EXPECT_GE(image.width - 1 - right, 4 * scale);
  EXPECT_GE(image.height - 1 - bottom, 4 * scale);

  // The reader must find exactly the link that pairingLink builds from this state.
  EXPECT_EQ(scan(png), std::string(mirror) + "/#pair=0A1B2C3D4E5F&code=13572468&expires=" + std::to_string(expires));
}

TEST_F(Pairing, SameCodeGivesIdenticalImages) {
  const std::int64_t expires = unixNow() + 300;
  share({{"id", std::string("FFFFFFFFFFFF")}, {"code", std::string("00000000")}, {"expiresAt", expires}});
  // Two renders of unchanged state must be byte-identical, so nothing random or time-dependent
  // goes into the image.
  auto first = pairingQR(*owner);
  auto second = pairingQR(*owner);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  // Changing only the last digit of the code must change the image.
  share({{"id", std::string("FFFFFFFFFFFF")}, {"code", std::string("00000001")}, {"expiresAt", expires}});
  auto next = pairingQR(*owner);
  ASSERT_TRUE(next);
  EXPECT_NE((*next)["image"], (*first)["image"]);
}

TEST(PairingPNG, LongTextStillFitsOrFailsCleanly) {
  // A link far longer than any real one still renders at 320 pixels.
  auto wide = pairingPNG(std::string(300, 'x'));
  ASSERT_TRUE(wide);
  EXPECT_EQ(decodePNG(*wide).width, 320);
  EXPECT_EQ(scan(*wide), std::string(300, 'x'));
  // Beyond what a QR symbol can hold the encoder's error comes back.
  EXPECT_FALSE(pairingPNG(std::string(4000, 'x')));
}

}  // namespace
}  // namespace oxae
