#pragma once
// The developer logo of the About dialog: fitted into its box, flush right, centred
// vertically, the rest of the box in the dialog's face colour.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace oxae {

struct logoPlacement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where the image goes in the box: the full width when the height fits, else the full
// height. None when the box or the image is empty.
std::optional<logoPlacement> fitLogo(int boxWidth, int boxHeight, int imageWidth, int imageHeight);

// The box's pixels, top-down rows of 0x00RRGGBB: face colour (given as Windows'
// 0x00BBGGRR) with the image scaled in by nearest neighbour. rgb holds the image as
// 3 bytes per pixel, row after row. Empty when the sizes do not fit the data.
std::vector<std::uint32_t> drawLogo(std::span<const std::uint8_t> rgb, int imageWidth, int imageHeight, int boxWidth,
                                    int boxHeight, std::uint32_t faceColor);

}  // namespace oxae
