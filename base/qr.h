#pragma once
// QR codes: the module matrix (libqrencode, level M, 8-bit mode) and its SVG form.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oxae {

// A square of modules, row by row; true is dark. The quiet zone is not included.
struct qrMatrix {
  int width = 0;
  std::vector<bool> dark;

  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};

result<qrMatrix> qrEncode(std::string_view text);

// The matrix as an SVG image: one path for the dark modules on a white square, with a
// quiet zone of border modules on every side and unit user units per module.
std::string qrSVG(const qrMatrix& matrix, int border = 4, int unit = 8);

// "data:image/svg+xml;base64," followed by the SVG text in standard Base64.
std::string svgDataURL(std::string_view svg);

}  // namespace oxae
