#pragma once
// What travels on the frames and audio channels: a JPEG cut into "CVJ1" packets of at
// most 16000 bytes each, and which audio packets are worth sending.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace oxae {

// Frame packets of one JPEG ("CVJ1"): none for an empty JPEG or one over 2 MiB.
std::vector<std::vector<std::uint8_t>> framePackets(std::span<const std::uint8_t> jpeg, std::uint32_t frameID,
                                                    std::uint16_t width, std::uint16_t height);

// An audio packet goes out only with samples after its 12-byte header and within the
// largest message the viewer accepts (65535 bytes).
bool audioPacketSendable(std::size_t size);

}  // namespace oxae
