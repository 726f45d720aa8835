#include "capture/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace oxae {
namespace {

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
std::uint32_t get32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}
void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::int32_t clamp16(std::int64_t value) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, -32768, 32767)); }

}  // namespace

result<audioFormat> decodeAudioFormat(std::span<const std::uint8_t> format) {
  constexpr std::size_t plainSize = 18, extensibleSize = 40;
  if (format.size() < plainSize) return fail("unsupported audio format");
  const std::uint8_t* at = format.data();
  std::uint16_t tag = get16(at);
  audioFormat out;
  out.channels = get16(at + 2);
  out.rate = static_cast<int>(std::min<std::uint32_t>(get32(at + 4), 0x7FFFFFFF));
  out.bits = get16(at + 14);
  if (tag == formatPCM) {
    out.isFloat = false;
  } else if (tag == formatFloat) {
    out.isFloat = true;
  } else if (tag == formatExtensible) {
    if (get16(at + 16) < 22 || format.size() < extensibleSize) return fail("invalid extended audio");
    std::uint32_t sub = get32(at + 24);  // first word of SubFormat
    if (sub == formatPCM) out.isFloat = false;
    else if (sub == formatFloat) out.isFloat = true;
    else return fail("unsupported audio format");
  } else {
    return fail("unsupported audio format");
  }
  if (out.channels < 1 || out.channels > 8 || out.rate < 8000 || out.rate > 192000) return fail("unsupported audio format");
  bool bitsFit = out.isFloat ? out.bits == 32 : (out.bits == 16 || out.bits == 24 || out.bits == 32);
  if (!bitsFit) return fail("unsupported audio format");
  return out;
}

std::vector<std::uint8_t> pcm16(std::span<const std::uint8_t> samples, std::size_t frames, int channels, int bits,
                                bool isFloat, bool silent) {
  if (channels <= 0) return {};
  const std::size_t outChannels = static_cast<std::size_t>(std::min(channels, 2));
  std::vector<std::uint8_t> out(frames * outChannels * 2, 0);
  bool known = isFloat ? bits == 32 : (bits == 16 || bits == 24 || bits == 32);
  if (silent || !known) return out;
  const std::size_t width = static_cast<std::size_t>(bits / 8);
  const std::size_t stride = width * static_cast<std::size_t>(channels);
  const std::size_t present = std::min(frames, samples.size() / stride);
  const std::uint8_t* base = samples.data();

  auto sample = [&](std::size_t frame, std::size_t channel) -> std::int64_t {
    const std::uint8_t* at = base + frame * stride + channel * width;
    if (isFloat) {
      float value;
      std::uint32_t raw = get32(at);
      static_assert(sizeof value == sizeof raw);
      std::memcpy(&value, &raw, sizeof value);
      if (std::isnan(value)) return 0;
      return static_cast<std::int64_t>(std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0));
    }
    if (bits == 16) return static_cast<std::int16_t>(get16(at));
    if (bits == 24) return static_cast<std::int16_t>(get16(at + 1));
    return static_cast<std::int32_t>(get32(at)) >> 16;
  };

  const std::size_t c = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < present; ++i) {
    for (std::size_t j = 0; j < outChannels; ++j) {
      std::int64_t sum = sample(i, j);
      if (c == 4) {
        sum += sample(i, j + 2) / 2;
      } else if (c > 4) {
        sum += sample(i, 2) * 23170 / 32768;
        if (j + 4 < c) sum += sample(i, j + 4) / 2;
        if (j + 6 < c) sum += sample(i, j + 6) / 2;
      }
      put16(&out[(j + i * outChannels) * 2], static_cast<std::uint16_t>(clamp16(sum)));
    }
  }
  return out;
}

std::vector<std::uint8_t> audioProfile(std::span<const std::uint8_t> packet, std::string_view profile) {
  std::vector<std::uint8_t> unchanged(packet.begin(), packet.end());
  if (profile == "full" || packet.size() < audioHeaderSize) return unchanged;
  const std::uint64_t target = profile == "light" ? 16000 : 24000;
  const std::uint64_t rate = get32(packet.data() + 4);
  const std::uint64_t channels = get16(packet.data() + 8);
  if (rate < target || (channels != 1 && channels != 2)) return unchanged;

  const std::uint64_t frames = (packet.size() - audioHeaderSize) / (2 * channels);
  const std::uint64_t count = target * frames / rate;
  std::vector<std::uint8_t> out(audioHeaderSize + count * 2);
  std::copy_n("CVA1", 4, out.begin());
  put32(&out[4], static_cast<std::uint32_t>(target));
  put16(&out[8], 1);
  put16(&out[10], 16);
  const std::uint8_t* pcm = packet.data() + audioHeaderSize;
  for (std::uint64_t m = 0; m < count; ++m) {
    std::uint64_t from = rate * m / target;
    std::uint64_t to = std::min(frames, rate * (m + 1) / target);
    std::int64_t sum = 0, taken = 0;
    for (std::uint64_t f = from; f < to; ++f) {
      for (std::uint64_t k = 0; k < channels; ++k) {
        sum += static_cast<std::int16_t>(get16(pcm + (f * channels + k) * 2));
        ++taken;
      }
    }
    std::int64_t mean = taken ? sum / taken : 0;
    put16(&out[audioHeaderSize + m * 2], static_cast<std::uint16_t>(clamp16(mean)));
  }
  return out;
}

}  // namespace oxae
