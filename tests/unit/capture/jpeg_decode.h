/*
 * Decodes a JPEG into tightly packed RGB so tests can compare encoded frames with source pixels.
 * ok is set only when both the header read and the decompression succeed.
 */
#pragma once
// Decoding JPEG frames back to RGB for checks.

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace oxae::testing {

struct decodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
  bool ok = false;

  // Expects an image with ok set, 0 <= x < width and 0 <= y < height. Rows are width * 3 bytes
  // with no padding.
  const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

inline decodedImage decodeJPEG(const std::vector<std::uint8_t>& jpeg) {
  decodedImage out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling, &colourspace) == 0) {
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    out.ok = tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  return out;
}

}  // namespace oxae::testing
