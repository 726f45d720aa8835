#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/jpeg.h"
#include "jpeg_decode.h"

namespace oxae {
namespace {

TEST(EncodeJPEG, FromBGRXWithPaddedRowsIgnoringTheFourthByte) {
  // Left half blue, right half orange; the fourth byte is noise and the rows carry
  // padding, as an X image may.
  const int width = 64, height = 32, rowBytes = width * 4 + 16;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rowBytes) * height, 0x5A);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[static_cast<std::size_t>(y) * rowBytes + x * 4];
      bool left = x < width / 2;
      p[0] = left ? 200 : 0;   // blue
      p[1] = left ? 30 : 128;  // green
      p[2] = left ? 20 : 255;  // red
      p[3] = static_cast<std::uint8_t>(x * 7 + y);
    }
  auto jpeg = encodeJPEG(pixels.data(), width, height, rowBytes, 90);
  ASSERT_TRUE(jpeg) << jpeg.error().text;
  auto image = testing::decodeJPEG(*jpeg);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  auto near = [](const std::uint8_t* p, int r, int g, int b) {
    return std::abs(p[0] - r) < 12 && std::abs(p[1] - g) < 12 && std::abs(p[2] - b) < 12;
  };
  EXPECT_TRUE(near(image.at(8, 16), 20, 30, 200));
  EXPECT_TRUE(near(image.at(56, 16), 255, 128, 0));
}

TEST(EncodeJPEG, QualityIsClampedAndBadImagesRefused) {
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 128);
  EXPECT_TRUE(encodeJPEG(pixels.data(), 16, 16, 64, 0));
  EXPECT_TRUE(encodeJPEG(pixels.data(), 16, 16, 64, 500));
  EXPECT_FALSE(encodeJPEG(pixels.data(), 16, 16, 32, 70));  // rows shorter than the width
  EXPECT_FALSE(encodeJPEG(nullptr, 16, 16, 64, 70));
}

}  // namespace
}  // namespace oxae
