// The fitted frame's JPEG planes against the plain way of making them: the whole screen
// scaled at once, then converted at once; the bilinear scaler against libyuv's box
// filter and its own portable path; and the encoded picture's quality.

#include "capture/linux/frame_planes.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cmath>

#include "capture/jpeg.h"
#include "jpeg_decode.h"
#include "tests/support/desktop_picture.h"

namespace oxae {
namespace {

struct planesCopy {
  std::vector<std::uint8_t> y, u, v;
  bool operator==(const planesCopy&) const = default;
};

planesCopy copyOf(const jpegPlanes& planes, frameSize size) {
  const int chromaWidth = (size.width + 1) / 2, chromaHeight = (size.height + 1) / 2;
  planesCopy out;
  for (int row = 0; row < size.height; ++row)
    out.y.insert(out.y.end(), planes.y + row * planes.yStride, planes.y + row * planes.yStride + size.width);
  for (int row = 0; row < chromaHeight; ++row) {
    out.u.insert(out.u.end(), planes.u + row * planes.uvStride, planes.u + row * planes.uvStride + chromaWidth);
    out.v.insert(out.v.end(), planes.v + row * planes.uvStride, planes.v + row * planes.uvStride + chromaWidth);
  }
  return out;
}

std::vector<std::uint8_t> boxScaled(const std::vector<std::uint8_t>& screen, int rowBytes, int width, int height,
                                    frameSize fitted) {
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(fitted.width) * fitted.height * 4);
  libyuv::ARGBScale(screen.data(), rowBytes, width, height, scaled.data(), fitted.width * 4, fitted.width,
                    fitted.height, libyuv::kFilterBox);
  return scaled;
}

// The whole frame as one piece: the bilinear scaler for the ratios it takes, libyuv's
// box filter for the rest.
std::vector<std::uint8_t> scaledAtOnce(const std::vector<std::uint8_t>& screen, int rowBytes, int width, int height,
                                       frameSize fitted, bool simd = true) {
  if (!bilinearScaler::suits(width, height, fitted)) return boxScaled(screen, rowBytes, width, height, fitted);
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(fitted.width) * fitted.height * 4);
  bilinearScaler(width, height, fitted)
      .scale(screen.data(), rowBytes, scaled.data(), fitted.width * 4, 0, fitted.height, simd);
  return scaled;
}

planesCopy wholeFramePlanes(const std::vector<std::uint8_t>& bgrx, int rowBytes, frameSize size) {
  const int chromaWidth = (size.width + 1) / 2;
  planesCopy out;
  out.y.resize(static_cast<std::size_t>(size.width) * size.height);
  out.u.resize(static_cast<std::size_t>(chromaWidth) * ((size.height + 1) / 2));
  out.v.resize(out.u.size());
  libyuv::ARGBToJ420(bgrx.data(), rowBytes, out.y.data(), size.width, out.u.data(), chromaWidth, out.v.data(),
                     chromaWidth, size.width, size.height);
  return out;
}

// A desktop picture in rows padded the way an X image may pad them.
std::vector<std::uint8_t> paddedDesktop(int width, int height, int rowBytes) {
  auto tight = desktopPicture(width, height);
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(rowBytes) * height, 0xA5);
  for (int row = 0; row < height; ++row)
    std::copy_n(&tight[static_cast<std::size_t>(row) * width * 4], width * 4,
                &padded[static_cast<std::size_t>(row) * rowBytes]);
  return padded;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  double count = double(a.size() / 4 * 3);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * count / sum);
}

double psnr(const testing::decodedImage& image, const std::vector<std::uint8_t>& bgrx) {
  double sum = 0;
  for (std::size_t pixel = 0; pixel < bgrx.size() / 4; ++pixel)
    for (int channel = 0; channel < 3; ++channel) {
      double d = double(image.rgb[pixel * 3 + channel]) - double(bgrx[pixel * 4 + 2 - channel]);
      sum += d * d;
    }
  double count = double(bgrx.size() / 4 * 3);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * count / sum);
}

// Strips, spread over two threads, add up to exactly the whole-frame result: scaling
// down by odd and even factors, odd sizes, a single strip, and no scaling at all.
TEST(FramePlanes, StripsMatchScalingAndConvertingTheWholeFrame) {
  struct row {
    int width, height;
    frameSize fitted;
  };
  framePlanes planes;
  for (const row& r : {row{1920, 1080, {1600, 900}}, row{1280, 800, {1228, 768}}, row{2560, 1440, {1600, 900}},
                       row{3840, 2160, {1920, 1080}}, row{1366, 768, {1001, 563}}, row{641, 479, {640, 33}},
                       row{1920, 1080, {1920, 1080}}, row{333, 211, {333, 211}}}) {
    SCOPED_TRACE(::testing::Message() << r.width << "x" << r.height << " -> " << r.fitted.width << "x"
                                      << r.fitted.height);
    const int rowBytes = r.width * 4 + 64;
    auto screen = paddedDesktop(r.width, r.height, rowBytes);
    ASSERT_TRUE(planes.make(screen.data(), rowBytes, r.width, r.height, r.fitted));
    const bool scaling = r.fitted.width != r.width || r.fitted.height != r.height;
    planesCopy expected = scaling ? wholeFramePlanes(scaledAtOnce(screen, rowBytes, r.width, r.height, r.fitted),
                                                     r.fitted.width * 4, r.fitted)
                                  : wholeFramePlanes(screen, rowBytes, r.fitted);
    EXPECT_TRUE(copyOf(planes.planes(), r.fitted) == expected);
  }
}

// The AVX2 path gives exactly what the portable one does; the picture is libyuv's
// bilinear box filter's within rounding, except that flat colours stay exact where
// libyuv's 127/128 weights darken them.
TEST(BilinearScaler, MatchesItsPortablePathAndLibyuvAndKeepsFlatColours) {
  struct row {
    int width, height;
    frameSize fitted;
  };
  for (const row& r :
       {row{1920, 1080, {1600, 900}}, row{1280, 800, {1228, 768}}, row{1366, 768, {1001, 563}},
        row{2560, 1440, {1920, 1080}}, row{1921, 1081, {1919, 1079}}, row{641, 479, {321, 240}}, row{13, 9, {7, 5}}}) {
    SCOPED_TRACE(::testing::Message() << r.width << "x" << r.height << " -> " << r.fitted.width << "x"
                                      << r.fitted.height);
    ASSERT_TRUE(bilinearScaler::suits(r.width, r.height, r.fitted));
    const int rowBytes = r.width * 4 + 32;
    auto screen = paddedDesktop(r.width, r.height, rowBytes);
    auto fast = scaledAtOnce(screen, rowBytes, r.width, r.height, r.fitted, true);
    EXPECT_TRUE(fast == scaledAtOnce(screen, rowBytes, r.width, r.height, r.fitted, false));
    if (r.width >= 64) {
      EXPECT_GT(psnr(fast, boxScaled(screen, rowBytes, r.width, r.height, r.fitted)), 40.0);
    }

    std::vector<std::uint8_t> flat(static_cast<std::size_t>(rowBytes) * r.height);
    for (std::size_t i = 0; i < flat.size(); i += 4) flat[i] = 255, flat[i + 1] = 246, flat[i + 2] = 7, flat[i + 3] = 0;
    auto scaledFlat = scaledAtOnce(flat, rowBytes, r.width, r.height, r.fitted);
    bool exact = true;
    for (std::size_t i = 0; i < scaledFlat.size(); i += 4)
      exact = exact && scaledFlat[i] == 255 && scaledFlat[i + 1] == 246 && scaledFlat[i + 2] == 7;
    EXPECT_TRUE(exact);
  }
  EXPECT_FALSE(bilinearScaler::suits(3840, 2160, {1920, 1080}));  // half or less: the box filter's
  EXPECT_FALSE(bilinearScaler::suits(1920, 1080, {1920, 1080}));  // no scaling at all
}

// Frame after frame, the same screen gives the same planes: strips are neither lost
// nor done twice over stale rows when the helper thread joins late or not at all.
TEST(FramePlanes, RepeatedFramesAreIdentical) {
  const int width = 1920, height = 1080;
  auto screen = paddedDesktop(width, height, width * 4);
  framePlanes planes;
  ASSERT_TRUE(planes.make(screen.data(), width * 4, width, height, {1600, 900}));
  planesCopy first = copyOf(planes.planes(), {1600, 900});
  for (int frame = 0; frame < 40; ++frame) {
    // A different size in between, so each frame writes everything anew.
    ASSERT_TRUE(planes.make(screen.data(), width * 4, width, height, {640, 360}));
    ASSERT_TRUE(planes.make(screen.data(), width * 4, width, height, {1600, 900}));
    ASSERT_TRUE(copyOf(planes.planes(), {1600, 900}) == first) << "frame " << frame;
  }
}

TEST(FramePlanes, RefusesImpossibleRequests) {
  std::vector<std::uint8_t> screen(64 * 64 * 4, 128);
  framePlanes planes;
  EXPECT_FALSE(planes.make(nullptr, 256, 64, 64, {32, 32}));
  EXPECT_FALSE(planes.make(screen.data(), 128, 64, 64, {32, 32}));  // rows shorter than the width
  EXPECT_FALSE(planes.make(screen.data(), 256, 64, 64, {65, 64}));  // larger than the screen
  EXPECT_FALSE(planes.make(screen.data(), 256, 64, 64, {0, 32}));
  EXPECT_TRUE(planes.make(screen.data(), 256, 64, 64, {1, 1}));
}

// The encoded frame is as close to the box scaler's pixels as encoding those pixels
// with TurboJPEG's own colour conversion is (PSNR in dB, 4:2:0, quality 70).
TEST(FramePlanes, EncodedPictureKeepsTheQualityOfEncodingTheScaledPixels) {
  const int width = 1920, height = 1080, quality = 70;
  auto screen = desktopPicture(width, height);
  framePlanes planes;
  for (frameSize fitted : {frameSize{1600, 900}, frameSize{1920, 1080}, frameSize{1280, 720}}) {
    SCOPED_TRACE(::testing::Message() << fitted.width << "x" << fitted.height);
    auto reference = fitted.width == width ? screen : boxScaled(screen, width * 4, width, height, fitted);
    ASSERT_TRUE(planes.make(screen.data(), width * 4, width, height, fitted));
    auto fromPlanes = encodeJPEGPlanes(planes.planes(), fitted.width, fitted.height, quality);
    auto fromPixels = encodeJPEG(reference.data(), fitted.width, fitted.height, fitted.width * 4, quality);
    ASSERT_TRUE(fromPlanes && fromPixels);
    auto ours = testing::decodeJPEG(*fromPlanes), plain = testing::decodeJPEG(*fromPixels);
    ASSERT_TRUE(ours.ok && plain.ok);
    ASSERT_EQ(ours.width, fitted.width);
    ASSERT_EQ(ours.height, fitted.height);
    double oursPSNR = psnr(ours, reference), plainPSNR = psnr(plain, reference);
    RecordProperty("psnr_" + std::to_string(fitted.width), std::to_string(oursPSNR));
    EXPECT_GT(oursPSNR, plainPSNR - 0.25) << "planes " << oursPSNR << " dB, pixels " << plainPSNR << " dB";
    EXPECT_GT(oursPSNR, 28.0);
  }
}

}  // namespace
}  // namespace oxae
