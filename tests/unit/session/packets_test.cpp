// Frame and audio packets, stream settings bounds and diagnostic texts.

#include <gtest/gtest.h>

#include "session/packets.h"
#include "session/sharing_session.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

// Reads the bytes as little-endian, starting from the highest byte and shifting each lower one in:
// bytes 0x04, 0x03 at at, with bytes 2, give 0x03 and then 0x0304.
std::uint32_t readLE(const std::vector<std::uint8_t>& packet, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | packet[at + i];
  return value;
}

TEST(FramePackets, CutsIntoChunksWithHeaders) {
  // Each row gives a JPEG size, how many packets it must yield and the length of the last one,
  // which is 20 header bytes plus at most 16000 payload bytes.
  struct row {
    std::size_t size;
    std::size_t packets;
    std::size_t lastLength;
  };
  // 16001 bytes need a second packet holding one byte (20 + 1 = 21), and 2097152 bytes is 131 full
  // chunks plus 1152 bytes, so 132 packets ending at 1172 bytes; one byte more, or an empty
  // picture, yields no packets.
  const row rows[] = {
      {1, 1, 21}, {16000, 1, 16020}, {16001, 2, 21}, {32000, 2, 16020}, {2097152, 132, 20 + 2097152 - 131 * 16000},
      {2097153, 0, 0}, {0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    std::vector<std::uint8_t> jpeg(r.size);
    // Each byte depends on its position, so a chunk joined out of order or shifted fails the final
    // comparison.
    for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto packets = framePackets(jpeg, 0x01020304, 1600, 900);
    ASSERT_EQ(packets.size(), r.packets);
    if (packets.empty()) continue;
    EXPECT_EQ(packets.back().size(), r.lastLength);
    std::vector<std::uint8_t> joined;
    for (std::size_t k = 0; k < packets.size(); ++k) {
      const auto& packet = packets[k];
      ASSERT_GE(packet.size(), 21u);
      ASSERT_LE(packet.size(), 16020u);
      // Header checked here: a four-byte tag, the frame ID at 4, the chunk offset at 8, the whole
      // size at 12, then 16-bit width and height at 16 and 18.
      EXPECT_EQ(std::string(packet.begin(), packet.begin() + 4), "CVJ1");
      EXPECT_EQ(readLE(packet, 4, 4), 0x01020304u);
      EXPECT_EQ(readLE(packet, 8, 4), k * 16000);
      EXPECT_EQ(readLE(packet, 12, 4), r.size);
      EXPECT_EQ(readLE(packet, 16, 2), 1600u);
      EXPECT_EQ(readLE(packet, 18, 2), 900u);
      joined.insert(joined.end(), packet.begin() + 20, packet.end());
    }
    EXPECT_EQ(joined, jpeg);
  }
}

TEST(AudioPackets, OnlyPacketsWithSamplesThatFitOneMessageAreSent) {
  struct row {
    std::size_t size;
    bool sent;
  };
  // Twelve bytes carry no samples and 65535 is the largest size accepted; each limit is tested
  // from both sides.
  const row rows[] = {{0, false}, {12, false}, {13, true}, {4000, true}, {65535, true}, {65536, false}};
  for (const auto& r : rows) EXPECT_EQ(audioPacketSendable(r.size), r.sent) << r.size;
}

TEST(StreamSettings, BoundsAreInclusive) {
  auto with = [](auto change) {
    streamSettings s;
    change(s);
    return s.valid();
  };
  EXPECT_TRUE(streamSettings{}.valid());
  EXPECT_TRUE(with([](auto& s) { s.Width = 320, s.Height = 180, s.FPS = 5, s.Quality = 40; }));
  EXPECT_TRUE(with([](auto& s) { s.Width = 1920, s.Height = 1080, s.FPS = 30, s.Quality = 90; }));
  for (const char* profile : {"light", "balanced", "full"}) EXPECT_TRUE(with([&](auto& s) { s.AudioProfile = profile; }));
  EXPECT_FALSE(with([](auto& s) { s.Width = 319; }));
  EXPECT_FALSE(with([](auto& s) { s.Width = 1921; }));
  EXPECT_FALSE(with([](auto& s) { s.Height = 179; }));
  EXPECT_FALSE(with([](auto& s) { s.Height = 1081; }));
  EXPECT_FALSE(with([](auto& s) { s.FPS = 4; }));
  EXPECT_FALSE(with([](auto& s) { s.FPS = 31; }));
  EXPECT_FALSE(with([](auto& s) { s.Quality = 39; }));
  EXPECT_FALSE(with([](auto& s) { s.Quality = 91; }));
  // Profile names must match exactly, so a different letter case or an empty name is rejected.
  EXPECT_FALSE(with([](auto& s) { s.AudioProfile = "Full"; }));
  EXPECT_FALSE(with([](auto& s) { s.AudioProfile = ""; }));
}

TEST(Diagnostic, ReasonsAndDurations) {
  EXPECT_EQ(signalingReason({readFailure::closed, 1000, ""}), "WebSocket ditutup (1000)");
  EXPECT_EQ(signalingReason({readFailure::timeout, 0, ""}), "WebSocket tidak merespons");
  // The detail text of an other failure does not appear in the reason.
  EXPECT_EQ(signalingReason({readFailure::other, 0, "bad json"}), "Pembacaan WebSocket gagal");

  EXPECT_EQ(roundedDuration(0ms), "0s");
  // Durations round to the nearest second and leave out leading zero units: 499 ms gives 0s, and
  // 59.5 s rounds up to 60 s, printed as 1m0s.
  EXPECT_EQ(roundedDuration(499ms), "0s");
  EXPECT_EQ(roundedDuration(45'400ms), "45s");
  EXPECT_EQ(roundedDuration(59'500ms), "1m0s");
  EXPECT_EQ(roundedDuration(90s), "1m30s");
  EXPECT_EQ(roundedDuration(3600s), "1h0m0s");
  EXPECT_EQ(roundedDuration(3725s), "1h2m5s");
}

}  // namespace
}  // namespace oxae
