/*
 * Encodes baseline JPEG with TurboJPEG, either from BGRX rows or from ready 4:2:0 YCbCr planes.
 * Each public function checks its input, then passes compressed a lambda holding the matching
 * TurboJPEG call. compressed takes the calling thread's encoder, grows its scratch buffer to the
 * worst-case size and runs the lambda with no-realloc and fast-DCT flags. It then copies out the
 * bytes written, and the scratch stays allocated for that thread's next image.
 */
#include "capture/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <string>

#include "base/unique_handle.h"

namespace oxae {
namespace {

using compressor = uniqueHandle<tjhandle, tjDestroy>;

// One compressor per thread (its set-up allocates, and each session's frame task
// encodes from one thread), with a worst-case output buffer: the encoder never
// reallocates, and only the finished image is copied out.
struct threadEncoder {
  compressor handle{tjInitCompress()};
  std::vector<unsigned char> scratch;
};

threadEncoder& thisThreadsEncoder() {
  thread_local threadEncoder encoder;
  return encoder;
}

// Runs compress(handle, target, size, flags) into this thread's buffer.
template <typename compressFn>
result<std::vector<std::uint8_t>> compressed(int width, int height, compressFn compress) {
  threadEncoder& encoder = thisThreadsEncoder();
  // A null handle means tjInitCompress failed; with no handle, tjGetErrorStr2 reports the last
  // global error.
  if (!encoder.handle) return fail(std::string("jpeg: ") + tjGetErrorStr2(nullptr));
  unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  // tjBufSize returns -1 when the dimensions cannot be sized.
  if (capacity == static_cast<unsigned long>(-1)) return fail("jpeg: image too large");
  // The buffer only grows, so a later smaller image reuses it without allocating.
  if (encoder.scratch.size() < capacity) encoder.scratch.assign(capacity, 0);
  unsigned char* target = encoder.scratch.data();
  // Goes in as the capacity and comes back as the bytes written; with NOREALLOC the encoder fails
  // rather than outgrow it.
  unsigned long size = capacity;
  if (compress(encoder.handle.get(), &target, &size, TJFLAG_NOREALLOC | TJFLAG_FASTDCT))
    return fail(std::string("jpeg: ") + tjGetErrorStr2(encoder.handle.get()));
  // Copies just the encoded bytes.
  return std::vector<std::uint8_t>(encoder.scratch.begin(),
                                   encoder.scratch.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace

result<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* bgrx, int width, int height, int rowBytes,
                                             int quality) {
  // Each pixel needs four bytes, so width 1920 needs rowBytes of at least 7680.
  if (!bgrx || width <= 0 || height <= 0 || rowBytes < width * 4) return fail("jpeg: invalid image");
  // Captures by reference; this is sound because compressed calls the lambda before returning.
  return compressed(width, height, [&](tjhandle handle, unsigned char** target, unsigned long* size, int flags) {
    return tjCompress2(handle, bgrx, width, rowBytes, height, TJPF_BGRX, target, size, TJSAMP_420,
                       std::clamp(quality, 1, 100), flags);
  });
}

result<std::vector<std::uint8_t>> encodeJPEGPlanes(const jpegPlanes& planes, int width, int height, int quality) {
  // Chroma rows hold half the width, rounded up: width 5 needs a uvStride of at least 3.
  if (!planes.y || !planes.u || !planes.v || width <= 0 || height <= 0 || planes.yStride < width ||
      planes.uvStride < (width + 1) / 2)
    return fail("jpeg: invalid image");
  const unsigned char* sources[3] = {planes.y, planes.u, planes.v};
  int strides[3] = {planes.yStride, planes.uvStride, planes.uvStride};
  return compressed(width, height, [&](tjhandle handle, unsigned char** target, unsigned long* size, int flags) {
    return tjCompressFromYUVPlanes(handle, sources, width, strides, height, TJSAMP_420, target, size,
                                   std::clamp(quality, 1, 100), flags);
  });
}

}  // namespace oxae
