#include "capture/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <string>

#include "base/unique_handle.h"

namespace oxae {
namespace {

using compressor = uniqueHandle<tjhandle, tjDestroy>;

}  // namespace

result<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* bgrx, int width, int height, int rowBytes,
                                             int quality) {
  if (!bgrx || width <= 0 || height <= 0 || rowBytes < width * 4) return fail("jpeg: invalid image");
  // One compressor per thread: its set-up allocates, and each session's frame task
  // encodes from one thread.
  thread_local compressor handle{tjInitCompress()};
  if (!handle) return fail(std::string("jpeg: ") + tjGetErrorStr2(nullptr));
  unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  if (capacity == static_cast<unsigned long>(-1)) return fail("jpeg: image too large");
  // A worst-case buffer kept per thread: the encoder never reallocates, and only the
  // finished image is copied out.
  thread_local std::vector<unsigned char> scratch;
  if (scratch.size() < capacity) scratch.assign(capacity, 0);
  unsigned char* target = scratch.data();
  unsigned long size = capacity;
  int failed = tjCompress2(handle.get(), bgrx, width, rowBytes, height, TJPF_BGRX, &target, &size, TJSAMP_420,
                           std::clamp(quality, 1, 100), TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  if (failed) return fail(std::string("jpeg: ") + tjGetErrorStr2(handle.get()));
  return std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace oxae
