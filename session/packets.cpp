#include "session/packets.h"

#include <algorithm>
#include <cstring>

namespace oxae {

namespace {

constexpr std::size_t chunkSize = 16000;
constexpr std::size_t headerSize = 20;
constexpr std::size_t largestFrame = 2097152;
constexpr std::size_t smallestAudio = 13;
constexpr std::size_t largestAudio = 65535;

void putLE(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::vector<std::uint8_t>> framePackets(std::span<const std::uint8_t> jpeg, std::uint32_t frameID,
                                                    std::uint16_t width, std::uint16_t height) {
  std::vector<std::vector<std::uint8_t>> packets;
  const std::size_t total = jpeg.size();
  if (total == 0 || total > largestFrame) return packets;
  packets.reserve((total + chunkSize - 1) / chunkSize);
  for (std::size_t offset = 0; offset < total; offset += chunkSize) {
    const std::size_t n = std::min(chunkSize, total - offset);
    std::vector<std::uint8_t> packet(headerSize + n);
    std::memcpy(packet.data(), "CVJ1", 4);
    putLE(packet.data() + 4, frameID, 4);
    putLE(packet.data() + 8, offset, 4);
    putLE(packet.data() + 12, total, 4);
    putLE(packet.data() + 16, width, 2);
    putLE(packet.data() + 18, height, 2);
    std::memcpy(packet.data() + headerSize, jpeg.data() + offset, n);
    packets.push_back(std::move(packet));
  }
  return packets;
}

bool audioPacketSendable(std::size_t size) { return size >= smallestAudio && size <= largestAudio; }

}  // namespace oxae
