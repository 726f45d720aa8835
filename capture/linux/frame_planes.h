#pragma once
// The fitted frame in JPEG's own planes, made from a BGRX screen: scaled and converted
// to full-range YCbCr 4:2:0 in strips of rows. The calling thread and one helper thread
// share the strips, so the work spreads over two cores, and each strip is converted
// while its scaled rows are still in cache.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "capture/fit.h"
#include "capture/jpeg.h"

namespace oxae {

// Bilinear scaling for the usual screen-to-frame ratios (down by less than half each
// way): each output pixel blends the 2 × 2 screen pixels around its centre, with 8-bit
// vertical and 7-bit horizontal weights that add up to one, so flat colours stay exact.
// The horizontal pass, where scaling spends its time, reads its columns from a table
// made once per size (AVX2 where the processor has it, the same result without).
class bilinearScaler {
 public:
  // Whether fitted is a downscale this scaler takes; larger ones go to libyuv's box filter.
  static bool suits(int width, int height, frameSize fitted);
  bilinearScaler(int width, int height, frameSize fitted);

  // Rows [top, top + rows) of the fitted picture from the screen's BGRX rows. simd false
  // takes the portable path.
  void scale(const std::uint8_t* screen, int rowBytes, std::uint8_t* out, int outRowBytes, int top, int rows,
             bool simd = true) const;

  bool sizedFor(int width, int height, frameSize fitted) const {
    return width == width_ && height == height_ && fitted.width == fitted_.width && fitted.height == fitted_.height;
  }

 private:
  // Four output pixels: eight screen pixels loaded from base, the lanes of each pixel's
  // left and right neighbour, and their weights per byte.
  struct quad {
    std::int32_t base = 0;
    std::int32_t lanes[8] = {};
    std::uint8_t weights[32] = {};
  };

  static void blendRow(std::uint8_t* out, const std::uint8_t* row, const quad* quads, int from, int width);
  static void blendRowAVX2(std::uint8_t* out, const std::uint8_t* row, const quad* quads, int width);

  int width_, height_;
  frameSize fitted_;
  std::int64_t yStep_, yStart_;  // 16.16 fixed point, as libyuv steps
  std::vector<quad> quads_;
};

class framePlanes {
 public:
  framePlanes();
  ~framePlanes();
  framePlanes(const framePlanes&) = delete;
  framePlanes& operator=(const framePlanes&) = delete;

  // screen: width × height BGRX rows rowBytes apart. fitted is at most the screen's
  // size; the planes stay valid until the next make.
  status make(const std::uint8_t* screen, int rowBytes, int width, int height, frameSize fitted);
  jpegPlanes planes() const;

  // Rows per strip: even, so each strip owns whole chroma rows.
  static constexpr int stripRows = 32;

 private:
  struct share;
  std::shared_ptr<share> share_;
  task helper_;
  frameSize size_;
  std::unique_ptr<bilinearScaler> scaler_;
  std::vector<std::uint8_t> scaled_;  // BGRX at the fitted size; unused when not scaling
  std::vector<std::uint8_t> y_, u_, v_;
};

}  // namespace oxae
