// Arbitrary mix formats, sample buffers and packets through decodeAudioFormat, pcm16
// and audioProfile: nothing may be read out of bounds, and the output sizes must be
// the ones the formats promise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "capture/audio.h"

using namespace oxae;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (size < 4) return 0;
  const char* profiles[] = {"light", "balanced", "full"};
  auto reduced = audioProfile(bytes, profiles[data[0] % 3]);
  if (reduced.size() > size && reduced.size() > 12 + 2 * size) std::abort();

  auto format = decodeAudioFormat(bytes.subspan(1));
  int channels = 1 + data[1] % 8;
  int bits = (data[2] % 3 + 2) * 8;
  bool isFloat = data[3] & 1;
  if (format) {
    channels = format->channels;
    bits = format->bits;
    isFloat = format->isFloat;
  }
  std::size_t frames = (size / 4) % 4096;
  auto pcm = pcm16(bytes.subspan(4), frames, channels, bits, isFloat, data[3] & 2);
  if (pcm.size() != frames * static_cast<std::size_t>(std::min(channels, 2)) * 2) std::abort();
  return 0;
}
