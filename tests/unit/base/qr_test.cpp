// The QR matrix and its SVG form: the picture a phone scans must hold the text.

#include "base/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/hash.h"

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text encoded by the round-trip test; the scanner must return exactly this.
constexpr const char* pairingText = "WIFI:T:ADB;S:studio-0123456789abcdef;P:0123456789abcdef01234567;;";

// Paints the rectangles of our own path form ("Mx yhWvUh-Wz") on a white canvas.
struct canvas {
  // Width and height in pixels; the canvas is square.
  int size = 0;
  // Row-major, one byte per pixel: 255 white, 0 dark.
  std::vector<unsigned char> pixels;

  // Index y * size + x with no bounds check; callers stay within size.
  bool dark(int x, int y) const { return pixels[static_cast<std::size_t>(y) * size + x] == 0; }
};

// Reads the side from the viewBox, starts all white, then blackens each rectangle of the one
// path's d attribute.
canvas paint(const std::string& svg) {
  canvas out;
  std::smatch found;
  if (!std::regex_search(svg, found, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\""))) {
    ADD_FAILURE() << "no view box";
    return out;
  }
  out.size = std::stoi(found[1]);
  // The viewBox must be square.
  EXPECT_EQ(found[1], found[2]);
  out.pixels.assign(static_cast<std::size_t>(out.size) * out.size, 255);
  std::regex_search(svg, found, std::regex("<path[^>]* d=\"([^\"]*)\""));
  const std::string path = found[1];
  // A rectangle: move to x y, right w, down h, back left w, close; groups 3 and 5 must match.
  const std::regex rectangle("M(\\d+) (\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
  std::size_t covered = 0;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), rectangle); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // The matched lengths add up to the path's length only if nothing lies between or around the
    // rectangles.
    covered += m.length();
    int x = std::stoi(m[1]), y = std::stoi(m[2]), w = std::stoi(m[3]), h = std::stoi(m[4]);
    EXPECT_EQ(m[3], m[5]);
    for (int dy = 0; dy < h; ++dy) {
      for (int dx = 0; dx < w; ++dx) out.pixels[static_cast<std::size_t>(y + dy) * out.size + x + dx] = 0;
    }
  }
  EXPECT_EQ(covered, path.size()) << "the path holds only rectangles";
  return out;
}

// What a real QR reader finds in the picture.
std::string scan(const canvas& picture) {
  char pattern[] = "/tmp/oxae-qr-XXXXXX";
  // mkstemp creates a unique file; it is closed at once and renamed with a .pgm ending.
  int fd = ::mkstemp(pattern);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  const fs::path file = fs::path(std::string(pattern) + ".pgm");
  fs::rename(pattern, file);
  {
    std::ofstream out(file, std::ios::binary);
    // Binary greyscale PGM header (P5, width, height, maximum 255), followed by the raw rows.
    out << "P5\n" << picture.size << " " << picture.size << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.pixels.data()), static_cast<std::streamsize>(picture.pixels.size()));
  }
  // --raw prints only the decoded text and -q drops status lines. Errors come back as text, so the
  // final comparison fails and shows them.
  auto run = runCaptured({"zbarimg", "--raw", "-q", file.string()}, "", 60s);
  fs::remove(file);
  if (!run) return run.error().text;
  std::string text = run->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(QR, SvgHasOnePathOfWholeModulesWithinAQuietZone) {
  auto matrix = qrEncode(pairingText);
  ASSERT_TRUE(matrix) << matrix.error().text;
  // 21 is the width of the smallest QR symbol; dark holds one entry per module.
  ASSERT_GE(matrix->width, 21);
  ASSERT_EQ(matrix->dark.size(), static_cast<std::size_t>(matrix->width) * matrix->width);

  const std::string svg = qrSVG(*matrix);
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  std::size_t paths = 0;
  for (auto at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1)) ++paths;
  EXPECT_EQ(paths, 1u);

  const canvas picture = paint(svg);
  // 8 pixels per module and a 4-module border; a width of 29 gives (29 + 8) * 8 = 296 pixels.
  const int unit = 8, border = 4;
  ASSERT_EQ(picture.size, (matrix->width + 2 * border) * unit);
  // Every pixel is the module it lies in; the quiet zone is white.
  for (int y = 0; y < picture.size; ++y) {
    for (int x = 0; x < picture.size; ++x) {
      // The module under a pixel: x = 40 gives 40 / 8 - 4 = 1, while x = 0 gives -4, inside the
      // border.
      const int mx = x / unit - border, my = y / unit - border;
      const bool inside = mx >= 0 && my >= 0 && mx < matrix->width && my < matrix->width;
      ASSERT_EQ(picture.dark(x, y), inside && matrix->at(mx, my)) << "pixel " << x << "," << y;
    }
  }
  EXPECT_EQ(scan(picture), pairingText);
}

TEST(QR, DataUrlCarriesTheSvg) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  const std::string url = svgDataURL(svg);
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  // The part after the prefix must decode to the exact SVG.
  auto decoded = base64Decode(url.substr(prefix.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, svg);
}

TEST(QR, TextBeyondTheLargestSymbolIsRefused) {
  // 8000 bytes is more than the largest QR symbol holds, so encoding returns an error.
  EXPECT_FALSE(qrEncode(std::string(8000, 'x')));
}

}  // namespace
}  // namespace oxae
