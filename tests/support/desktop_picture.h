#pragma once
// A desktop-like screen for capture benchmarks and quality checks: a gradient backdrop,
// overlapping windows with title bars and lines of glyph-like text, and one photo-like
// pane. The same size always gives the same pixels.

#include <cstdint>
#include <vector>

namespace oxae {

// BGRX rows of width × height, no padding.
std::vector<std::uint8_t> desktopPicture(int width, int height);

}  // namespace oxae
