#include "shell/developer_logo.h"

#include <gtest/gtest.h>

namespace oxae {
namespace {

TEST(fitLogo, Table) {
  struct fitCase {
    int boxWidth, boxHeight, imageWidth, imageHeight;
    int x, y, width, height;
  };
  const fitCase cases[] = {
      {150, 56, 1000, 418, 17, 0, 133, 56},   // too tall at full width: full height, strip on the left
      {300, 200, 1000, 418, 0, 37, 300, 125},  // full width fits: centred vertically
      {100, 100, 100, 100, 0, 0, 100, 100},
      {1, 1, 1000, 418, 0, 0, 1, 0},  // rounds down to nothing tall
  };
  for (const auto& c : cases) {
    auto placed = fitLogo(c.boxWidth, c.boxHeight, c.imageWidth, c.imageHeight);
    ASSERT_TRUE(placed) << c.boxWidth << "x" << c.boxHeight;
    EXPECT_EQ(placed->x, c.x);
    EXPECT_EQ(placed->y, c.y);
    EXPECT_EQ(placed->width, c.width);
    EXPECT_EQ(placed->height, c.height);
  }
  EXPECT_FALSE(fitLogo(0, 56, 1000, 418));
  EXPECT_FALSE(fitLogo(150, 0, 1000, 418));
  EXPECT_FALSE(fitLogo(150, 56, 0, 418));
}

TEST(drawLogo, FaceColourStripAndNearestPixels) {
  // A 1000×418 image whose red channel is the column / 4 and whose blue is the row / 2.
  const int iw = 1000, ih = 418;
  std::vector<std::uint8_t> rgb(std::size_t(iw) * ih * 3);
  for (int y = 0; y < ih; ++y) {
    for (int x = 0; x < iw; ++x) {
      auto* p = &rgb[(std::size_t(y) * iw + x) * 3];
      p[0] = std::uint8_t(x / 4);
      p[1] = 0x80;
      p[2] = std::uint8_t(y / 2);
    }
  }
  const std::uint32_t buttonFace = 0x00F0E0D0;  // Windows order: blue F0, green E0, red D0
  auto pixels = drawLogo(rgb, iw, ih, 150, 56, buttonFace);
  ASSERT_EQ(pixels.size(), 150u * 56u);
  for (int y = 0; y < 56; ++y) {
    for (int x = 0; x < 17; ++x) ASSERT_EQ(pixels[y * 150 + x], 0x00D0E0F0u) << x << "," << y;
  }
  // Column 17 shows source column 0; the last column source 992 (132 × 1000 / 133).
  EXPECT_EQ(pixels[0 * 150 + 17], 0x00008000u);
  EXPECT_EQ(pixels[0 * 150 + 149], (std::uint32_t(992 / 4) << 16) | 0x8000u);
  // Row 55 shows source row 410 (55 × 418 / 56).
  EXPECT_EQ(pixels[55 * 150 + 17], 0x00008000u | (410 / 2));
}

TEST(drawLogo, RefusesDataShorterThanItsSize) {
  std::vector<std::uint8_t> rgb(10);
  EXPECT_TRUE(drawLogo(rgb, 1000, 418, 150, 56, 0).empty());
}

}  // namespace
}  // namespace oxae
