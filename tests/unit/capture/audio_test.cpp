/*
 * Tests the audio helpers. decodeAudioFormat is checked on wave format blocks, pcm16 on converting
 * float and integer samples to 16-bit output (with silence, short input and down-mixing), and
 * audioProfile on reducing CVA1 packets. Small builders write the little-endian byte layouts by
 * hand, and samples reads the 16-bit output back, so expectations are stated as plain numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "capture/audio.h"

namespace oxae {
namespace {

// Only these fields are written: tag at 0, channels at 2, rate at 4, bits at 14, cbSize at 16, and
// for the extensible tag the first 32 bits of the subformat at 24. The block is 18 bytes, or 40
// for extensible; all other bytes stay zero.
std::vector<std::uint8_t> waveFormat(std::uint16_t tag, int channels, int rate, int bits, std::uint16_t cbSize = 0,
                                     std::uint32_t subFormat = 0) {
  std::vector<std::uint8_t> b(tag == formatExtensible ? 40 : 18, 0);
  auto put16 = [&](int at, std::uint16_t v) { b[at] = v & 0xFF; b[at + 1] = v >> 8; };
  auto put32 = [&](int at, std::uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF; };
  put16(0, tag);
  put16(2, static_cast<std::uint16_t>(channels));
  put32(4, static_cast<std::uint32_t>(rate));
  put16(14, static_cast<std::uint16_t>(bits));
  put16(16, cbSize);
  if (tag == formatExtensible) put32(24, subFormat);
  return b;
}

TEST(DecodeAudioFormat, AcceptedTable) {
  struct row {
    const char* what;
    std::vector<std::uint8_t> format;
    const char* want;  // nullptr: accepted
  };
  // The rows pin the bounds: 8000 and 192000 Hz pass while 7999 and 192001 fail, 8 channels pass
  // while 0 and 10 fail, and extensible needs cbSize 22 rather than 21.
  const row rows[] = {
      {"48 kHz stereo float", waveFormat(formatFloat, 2, 48000, 32), nullptr},
      {"extensible float", waveFormat(formatExtensible, 2, 48000, 32, 22, 3), nullptr},
      {"6 channels of 24-bit", waveFormat(formatExtensible, 6, 48000, 24, 22, 1), nullptr},
      {"plain 16-bit PCM", waveFormat(formatPCM, 1, 8000, 16), nullptr},
      {"192 kHz 8 channels 32-bit", waveFormat(formatPCM, 8, 192000, 32), nullptr},
      {"10 channels", waveFormat(formatPCM, 10, 48000, 16), "unsupported audio format"},
      {"11025 Hz 8-bit", waveFormat(formatPCM, 2, 11025, 8), "unsupported audio format"},
      {"16-bit float", waveFormat(formatFloat, 2, 48000, 16), "unsupported audio format"},
      {"7999 Hz", waveFormat(formatPCM, 2, 7999, 16), "unsupported audio format"},
      {"192001 Hz", waveFormat(formatPCM, 2, 192001, 16), "unsupported audio format"},
      {"no channels", waveFormat(formatPCM, 0, 48000, 16), "unsupported audio format"},
      {"extensible cbSize 21", waveFormat(formatExtensible, 2, 48000, 32, 21, 3), "invalid extended audio"},
      {"extensible other subformat", waveFormat(formatExtensible, 2, 48000, 32, 22, 2), "unsupported audio format"},
      {"ADPCM", waveFormat(2, 2, 48000, 4), "unsupported audio format"},
      {"truncated", std::vector<std::uint8_t>(10, 0), "unsupported audio format"},
  };
  for (const auto& r : rows) {
    auto got = decodeAudioFormat(r.format);
    if (!r.want) {
      EXPECT_TRUE(got) << r.what;
    } else {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().text, r.want) << r.what;
    }
  }
  // Subformat 1 is integer PCM here, so isFloat must come out false even though the tag is
  // extensible.
  auto extensible = decodeAudioFormat(waveFormat(formatExtensible, 6, 44100, 24, 22, 1));
  ASSERT_TRUE(extensible);
  EXPECT_EQ(extensible->rate, 44100);
  EXPECT_EQ(extensible->channels, 6);
  EXPECT_EQ(extensible->bits, 24);
  EXPECT_FALSE(extensible->isFloat);
}

// Copies each float's bytes in the machine's own byte order.
std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  std::size_t at = 0;
  for (float v : values) {
    std::memcpy(&out[at], &v, 4);
    at += 4;
  }
  return out;
}

// Writes the low bits/8 bytes of each value's two's complement, lowest first, so -0x123456 at 24
// bits becomes 0xAA 0xCB 0xED.
std::vector<std::uint8_t> ints(int bits, std::initializer_list<std::int64_t> values) {
  std::vector<std::uint8_t> out;
  for (auto v : values)
    for (int i = 0; i < bits / 8; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  return out;
}

// Reads little-endian signed 16-bit pairs; an odd trailing byte is ignored.
std::vector<std::int16_t> samples(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
  return out;
}

TEST(Pcm16, SampleKinds) {
  // In these calls the arguments after the bytes are frames, channels, bits, float flag and
  // silence flag. Floats scale by 32768 (0.5 gives 16384). 1.5 clamps to 32767, NaN becomes 0, and
  // -1.0 gives -32767, not -32768.
  EXPECT_EQ(samples(pcm16(floats({0.5f, 1.5f, std::nanf(""), -0.5f, -1.0f, 0.0f}), 3, 2, 32, true, false)),
            (std::vector<std::int16_t>{16384, 32767, 0, -16384, -32767, 0}));
  EXPECT_EQ(samples(pcm16(ints(16, {1234, -1234}), 1, 2, 16, false, false)), (std::vector<std::int16_t>{1234, -1234}));
  // 24-bit: the upper two bytes; 32-bit: an arithmetic shift by 16.
  EXPECT_EQ(samples(pcm16(ints(24, {0x123456, -0x123456}), 1, 2, 24, false, false)),
            (std::vector<std::int16_t>{0x1234, -0x1235}));
  // For 24-bit, -0x123456 keeps bytes 0xED 0xCB, which is 0xEDCB, or -0x1235; the 32-bit shift
  // rounds down the same way.
  EXPECT_EQ(samples(pcm16(ints(32, {0x12345678, -0x12345678}), 1, 2, 32, false, false)),
            (std::vector<std::int16_t>{0x1234, -0x1235}));
}

TEST(Pcm16, SilenceAndSizes) {
  // 480 frames of 48 kHz stereo float: 1,920 bytes, zero when flagged silent.
  std::vector<std::uint8_t> loud(480 * 2 * 4);
  for (std::size_t i = 0; i < loud.size(); i += 4) {
    float v = 0.25f;
    std::memcpy(&loud[i], &v, 4);
  }
  auto converted = pcm16(loud, 480, 2, 32, true, false);
  EXPECT_EQ(converted.size(), 1920u);
  // 0.25 × 32768 = 8192.
  EXPECT_EQ(samples(converted)[0], 8192);
  auto silent = pcm16(loud, 480, 2, 32, true, true);
  EXPECT_EQ(silent, std::vector<std::uint8_t>(1920, 0));
  // Even with no input bytes, a silent call yields 480 frames × 2 channels × 2 bytes.
  EXPECT_EQ(pcm16({}, 480, 2, 32, true, true).size(), 1920u);
  // Mono stays mono; a third channel is dropped.
  EXPECT_EQ(samples(pcm16(ints(16, {5, 6}), 2, 1, 16, false, false)), (std::vector<std::int16_t>{5, 6}));
  // One frame of three channels keeps only the first two samples.
  EXPECT_EQ(samples(pcm16(ints(16, {5, 6, 7}), 1, 3, 16, false, false)), (std::vector<std::int16_t>{5, 6}));
  // Fewer bytes than frames promise: the missing frames are silent, nothing is read
  // past the end.
  EXPECT_EQ(samples(pcm16(ints(16, {5, 6}), 3, 2, 16, false, false)), (std::vector<std::int16_t>{5, 6, 0, 0, 0, 0}));
}

// In the quad case, each back sample is halved with truncation: 301 / 2 = 150 and -301 / 2 = -150.
TEST(Pcm16, DownMix) {
  // Quad: FL FR BL BR.
  EXPECT_EQ(samples(pcm16(ints(16, {1000, 2000, 301, -301}), 1, 4, 16, false, false)),
            (std::vector<std::int16_t>{1000 + 150, 2000 - 150}));
  // 5.1: FL FR FC LFE BL BR; the LFE is never used.
  const std::int64_t fl = 1000, fr = -1000, fc = 10000, lfe = 32767, bl = 3001, br = -3001;
  // 23170 / 32768 is about 0.7071, so fc = 10000 gives 7070. The left sum is 1000 + 7070 + 1500 =
  // 9570 and the right is -1000 + 7070 - 1500 = 4570.
  const std::int64_t centre = fc * 23170 / 32768;
  EXPECT_EQ(samples(pcm16(ints(16, {fl, fr, fc, lfe, bl, br}), 1, 6, 16, false, false)),
            (std::vector<std::int16_t>{static_cast<std::int16_t>(fl + centre + bl / 2),
                                       static_cast<std::int16_t>(fr + centre + br / 2)}));
  // 7.1 adds the side pair; sums clamp.
  EXPECT_EQ(samples(pcm16(ints(16, {30000, -30000, 30000, 0, 30000, -30000, 30000, -30000}), 1, 8, 16, false, false)),
            (std::vector<std::int16_t>{32767, -32768}));
}

// Builds a CVA1 packet: tag, 32-bit rate, 16-bit channel count, 16-bit sample width set to 16,
// then little-endian samples. This gives the 12-byte header that audioProfile reads.
std::vector<std::uint8_t> packetOf(std::uint32_t rate, std::uint16_t channels, const std::vector<std::int16_t>& pcm) {
  std::vector<std::uint8_t> b = {'C', 'V', 'A', '1'};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
  b.push_back(channels & 0xFF);
  b.push_back(channels >> 8);
  b.push_back(16);
  b.push_back(0);
  for (auto s : pcm) {
    b.push_back(static_cast<std::uint8_t>(s));
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return b;
}

TEST(AudioProfile, Balanced48kStereo) {
  std::vector<std::int16_t> pcm;
  for (int frame = 0; frame < 1200; ++frame) {
    pcm.push_back(static_cast<std::int16_t>(frame));
    pcm.push_back(static_cast<std::int16_t>(-3 * frame));
  }
  auto reduced = audioProfile(packetOf(48000, 2, pcm), "balanced");
  ASSERT_EQ(reduced.size(), 12u + 1200u);
  auto header = std::vector<std::uint8_t>(reduced.begin(), reduced.begin() + 12);
  // Bytes 0xC0 0x5D give 24000 Hz and the next pair gives one channel, so balanced turns 48 kHz
  // stereo into 24 kHz mono.
  EXPECT_EQ(header, (std::vector<std::uint8_t>{'C', 'V', 'A', '1', 0xC0, 0x5D, 0, 0, 1, 0, 16, 0}));
  auto out = samples(std::vector<std::uint8_t>(reduced.begin() + 12, reduced.end()));
  ASSERT_EQ(out.size(), 600u);
  // Each output sample averages four values. For m = 1, frames 2 and 3 give (2 + 3 - 6 - 9) / 4 =
  // -10 / 4, which truncates to -2.
  for (int m = 0; m < 600; ++m) {
    // Frames 2m and 2m+1, both channels: (2m + 2m+1 − 6m − 3(2m+1)) / 4, truncated.
    int want = (2 * m + 2 * m + 1 - 3 * 2 * m - 3 * (2 * m + 1)) / 4;
    ASSERT_EQ(out[m], want) << m;
  }
}

TEST(AudioProfile, PassesAndReduces) {
  auto pcm = std::vector<std::int16_t>(960, 100);
  auto stereo48 = packetOf(48000, 2, pcm);
  EXPECT_EQ(audioProfile(stereo48, "full"), stereo48);
  auto light = audioProfile(stereo48, "light");
  // 960 stereo samples are 480 frames; a third of them is 160 output samples of 2 bytes each.
  EXPECT_EQ(light.size(), 12u + 2 * 160);  // 480 frames at 48 kHz → 160 at 16 kHz
  EXPECT_EQ(light[4] | light[5] << 8, 16000);
  // Below the target rate, odd channel counts and short packets pass unchanged.
  auto low = packetOf(16000, 1, pcm);
  // 16 kHz mono is already at or below the 24 kHz balanced rate, so the packet comes back byte for
  // byte.
  EXPECT_EQ(audioProfile(low, "balanced"), low);
  auto three = packetOf(48000, 3, pcm);
  EXPECT_EQ(audioProfile(three, "balanced"), three);
  std::vector<std::uint8_t> tiny = {'C', 'V', 'A'};
  EXPECT_EQ(audioProfile(tiny, "light"), tiny);
  // 44.1 kHz: frames past the last whole output sample are dropped.
  auto odd = audioProfile(packetOf(44100, 1, std::vector<std::int16_t>(441, 7)), "balanced");
  EXPECT_EQ(odd.size(), 12u + 2 * 240);
  EXPECT_EQ(samples(std::vector<std::uint8_t>(odd.begin() + 12, odd.end())), std::vector<std::int16_t>(240, 7));
}

}  // namespace
}  // namespace oxae
