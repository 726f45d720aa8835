#include "tests/support/desktop_picture.h"

#include <algorithm>
#include <cmath>

namespace oxae {
namespace {

struct canvas {
  int width, height;
  std::vector<std::uint8_t> pixels;

  void put(int x, int y, std::uint32_t rgb) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = (rgb >> 16) & 0xFF, p[3] = 0;
  }
  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    for (int row = y; row < y + h; ++row)
      for (int column = x; column < x + w; ++column) put(column, row, rgb);
  }
};

// A small deterministic generator, so the picture is the same on every run.
struct generator {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// Lines of 5 × 9 glyphs in 7-pixel cells, words of 2–9 letters, ragged line ends and
// an empty line now and then between paragraphs.
void text(canvas& c, generator& g, int x, int y, int w, int h, int lineHeight, std::uint32_t ink) {
  for (int line = y; line + 9 <= y + h; line += lineHeight) {
    if (lineHeight > 9 && g.next() % 5 == 0) continue;
    int end = x + w - static_cast<int>(g.next() % static_cast<std::uint32_t>(std::max(1, w / 2)));
    int column = x;
    while (column + 7 <= end) {
      int letters = 2 + static_cast<int>(g.next() % 8);
      for (int i = 0; i < letters && column + 7 <= end; ++i, column += 7) {
        std::uint32_t shape = g.next();
        // A stem, a bowl or bar, and a few dots: enough edges to look like type.
        int stem = static_cast<int>(shape % 5);
        for (int r = 2; r < 9; ++r) c.put(column + stem, line + r, ink);
        int bar = 2 + static_cast<int>((shape >> 3) % 7);
        for (int k = 0; k < 5; ++k) c.put(column + k, line + bar, ink);
        for (int bit = 0; bit < 12; ++bit)
          if (shape & (1u << (bit + 8))) c.put(column + bit % 5, line + 2 + (bit * 7) % 7, ink);
        if (shape & (1u << 30)) c.put(column + 2, line, ink);  // ascender
      }
      column += 7;  // the space between words
    }
  }
}

}  // namespace

std::vector<std::uint8_t> desktopPicture(int width, int height) {
  canvas c{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  generator g{0x9E3779B9u};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      c.put(x, y,
            (40u << 16) | (static_cast<std::uint32_t>(48 + y * 96 / height) << 8) |
                static_cast<std::uint32_t>(64 + x * 128 / width));

  // Window boxes as fractions of the screen, back to front; the last one holds a photo.
  struct box {
    double x, y, w, h;
  };
  const box windows[] = {{0.02, 0.03, 0.45, 0.55},
                         {0.30, 0.10, 0.50, 0.60},
                         {0.55, 0.45, 0.42, 0.50},
                         {0.05, 0.55, 0.40, 0.40},
                         {0.62, 0.05, 0.33, 0.35}};
  const int titleHeight = std::max(12, height / 45);
  for (std::size_t i = 0; i < std::size(windows); ++i) {
    const box& b = windows[i];
    int x = static_cast<int>(b.x * width), y = static_cast<int>(b.y * height);
    int w = static_cast<int>(b.w * width), h = static_cast<int>(b.h * height);
    c.fill(x - 1, y - 1, w + 2, h + 2, 0x505050);
    c.fill(x, y, w, titleHeight, i == std::size(windows) - 1 ? 0x2D5FA0 : 0x9AA4B0);
    text(c, g, x + 8, y + (titleHeight - 9) / 2, w / 3, 9, 9, 0xFFFFFF);
    const int bodyY = y + titleHeight;
    const int bodyH = h - titleHeight;
    if (i == std::size(windows) - 1) {
      // Smooth shapes with a little grain, as a photo has.
      for (int row = 0; row < bodyH; ++row)
        for (int column = 0; column < w; ++column) {
          double u = static_cast<double>(column) / w, v = static_cast<double>(row) / bodyH;
          int grain = static_cast<int>(g.next() % 13) - 6;
          auto channel = [&](double value) {
            return static_cast<std::uint32_t>(std::clamp(static_cast<int>(value) + grain, 0, 255));
          };
          std::uint32_t red = channel(120 + 100 * std::sin(6 * u + 2 * v));
          std::uint32_t green = channel(110 + 90 * std::cos(5 * v - 3 * u * v));
          std::uint32_t blue = channel(90 + 80 * std::sin(9 * u * v + 1));
          c.put(x + column, bodyY + row, (red << 16) | (green << 8) | blue);
        }
    } else {
      c.fill(x, bodyY, w, bodyH, 0xF6F6F6);
      text(c, g, x + 10, bodyY + 8, w - 20, bodyH - 16, 18, 0x202020);
    }
  }
  return std::move(c.pixels);
}

}  // namespace oxae
