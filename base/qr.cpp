#include "base/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <system_error>

#include "base/hash.h"
#include "base/unique_handle.h"

namespace oxae {
namespace {

using qrSymbol = uniqueHandle<QRcode*, QRcode_free>;

}  // namespace

result<qrMatrix> qrEncode(std::string_view text) {
  const std::string input(text);
  errno = 0;
  qrSymbol symbol(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!symbol) {
    const int code = errno;
    return fail("qr: " + (code ? std::generic_category().message(code) : std::string("encoding failed")));
  }
  qrMatrix matrix;
  matrix.width = symbol->width;
  const std::size_t count = static_cast<std::size_t>(matrix.width) * matrix.width;
  matrix.dark.resize(count);
  for (std::size_t i = 0; i < count; ++i) matrix.dark[i] = symbol->data[i] & 1;
  return matrix;
}

std::string qrSVG(const qrMatrix& matrix, int border, int unit) {
  const std::string size = std::to_string((matrix.width + 2 * border) * unit);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size + "\" width=\"" +
                    size + "\" height=\"" + size + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect width=\"" + size + "\" height=\"" + size + "\" fill=\"#fff\"/>";
  svg += "<path fill=\"#000\" d=\"";
  // One rectangle per horizontal run of dark modules keeps the path short.
  for (int y = 0; y < matrix.width; ++y) {
    for (int x = 0; x < matrix.width;) {
      if (!matrix.at(x, y)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < matrix.width && matrix.at(x + run, y)) ++run;
      svg += "M" + std::to_string((x + border) * unit) + " " + std::to_string((y + border) * unit) + "h" +
             std::to_string(run * unit) + "v" + std::to_string(unit) + "h-" + std::to_string(run * unit) + "z";
      x += run;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

std::string svgDataURL(std::string_view svg) { return "data:image/svg+xml;base64," + base64Encode(svg); }

}  // namespace oxae
