#include "shell/developer_logo.h"

namespace oxae {

std::optional<logoPlacement> fitLogo(int boxWidth, int boxHeight, int imageWidth, int imageHeight) {
  if (boxWidth < 1 || boxHeight < 1 || imageWidth < 1 || imageHeight < 1) return std::nullopt;
  std::int64_t width = boxWidth;
  std::int64_t height = std::int64_t{imageHeight} * boxWidth / imageWidth;
  if (height > boxHeight) {
    height = boxHeight;
    width = std::int64_t{imageWidth} * boxHeight / imageHeight;
  }
  logoPlacement placed;
  placed.width = static_cast<int>(width);
  placed.height = static_cast<int>(height);
  placed.x = boxWidth - placed.width;
  placed.y = (boxHeight - placed.height) / 2;
  return placed;
}

std::vector<std::uint32_t> drawLogo(std::span<const std::uint8_t> rgb, int imageWidth, int imageHeight, int boxWidth,
                                    int boxHeight, std::uint32_t faceColor) {
  auto placed = fitLogo(boxWidth, boxHeight, imageWidth, imageHeight);
  if (!placed) return {};
  if (rgb.size() < std::size_t(imageWidth) * std::size_t(imageHeight) * 3) return {};
  std::uint32_t face = ((faceColor & 0xFF) << 16) | (faceColor & 0xFF00) | ((faceColor >> 16) & 0xFF);
  std::vector<std::uint32_t> pixels(std::size_t(boxWidth) * std::size_t(boxHeight), face);
  for (int i = 0; i < placed->height; ++i) {
    auto sourceY = std::int64_t{i} * imageHeight / placed->height;
    auto* row = &pixels[std::size_t(placed->y + i) * std::size_t(boxWidth) + std::size_t(placed->x)];
    for (int j = 0; j < placed->width; ++j) {
      auto sourceX = std::int64_t{j} * imageWidth / placed->width;
      const auto* source = &rgb[(std::size_t(sourceY) * std::size_t(imageWidth) + std::size_t(sourceX)) * 3];
      row[j] = (std::uint32_t{source[0]} << 16) | (std::uint32_t{source[1]} << 8) | source[2];
    }
  }
  return pixels;
}

}  // namespace oxae
