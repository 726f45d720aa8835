#pragma once
// Playback-audio conversion: the accepted mix formats, 16-bit PCM with at most two
// channels, and the per-profile reduction of "CVA1" packets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oxae {

struct audioFormat {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  bool isFloat = false;
};

inline constexpr std::uint16_t formatPCM = 1;
inline constexpr std::uint16_t formatFloat = 3;
inline constexpr std::uint16_t formatExtensible = 0xFFFE;

// The bytes of a WAVEFORMATEX (18 bytes) or WAVEFORMATEXTENSIBLE (40 bytes).
result<audioFormat> decodeAudioFormat(std::span<const std::uint8_t> format);

// frames × channels samples of bits each (integer or float) → interleaved 16-bit
// little-endian PCM with min(channels, 2) channels. A silent packet comes out as
// zeros of the same length. Frames past the end of samples count as silent.
std::vector<std::uint8_t> pcm16(std::span<const std::uint8_t> samples, std::size_t frames, int channels, int bits,
                                bool isFloat, bool silent);

inline constexpr std::size_t audioHeaderSize = 12;

// "full" keeps the packet; "light" reduces it to 16 kHz mono, anything else to 24 kHz
// mono. Packets already at or below the target rate pass unchanged.
std::vector<std::uint8_t> audioProfile(std::span<const std::uint8_t> packet, std::string_view profile);

}  // namespace oxae
