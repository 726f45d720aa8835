#pragma once
// The fitted frame in JPEG's own planes, made from a BGRX screen: scaled (libyuv's box
// filter) and converted to full-range YCbCr 4:2:0 in strips of rows. The calling thread
// and one helper thread share the strips, so the work spreads over two cores, and each
// strip is converted while its scaled rows are still in cache.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "capture/fit.h"
#include "capture/jpeg.h"

namespace oxae {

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
  std::vector<std::uint8_t> scaled_;  // BGRX at the fitted size; unused when not scaling
  std::vector<std::uint8_t> y_, u_, v_;
};

}  // namespace oxae
