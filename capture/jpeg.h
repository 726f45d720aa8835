#pragma once
// Baseline JPEG straight from 32-bit BGRX rows (the layout both GDI sections and X11
// ZPixmap images have), with no colour-conversion copy of our own.

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace oxae {

// quality on the usual 1–100 scale; values outside it are clamped.
result<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* bgrx, int width, int height, int rowBytes,
                                             int quality);

}  // namespace oxae
