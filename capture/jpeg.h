#pragma once
// Baseline JPEG straight from 32-bit BGRX rows (the layout both GDI sections and X11
// ZPixmap images have), with no colour-conversion copy of our own; or from planes
// already in JPEG's own colours, when the caller converted them while scaling.

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace oxae {

// quality on the usual 1–100 scale; values outside it are clamped.
result<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* bgrx, int width, int height, int rowBytes,
                                             int quality);

// Full-range YCbCr (as JPEG stores it) with 4:2:0 chroma: y is width × height, u and v
// are (width + 1) / 2 × (height + 1) / 2.
struct jpegPlanes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int yStride = 0;
  int uvStride = 0;
};

// The same encoding as encodeJPEG (4:2:0, fast DCT) without the colour conversion.
result<std::vector<std::uint8_t>> encodeJPEGPlanes(const jpegPlanes& planes, int width, int height, int quality);

}  // namespace oxae
