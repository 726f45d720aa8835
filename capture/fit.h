#pragma once
// Fitting the screen into the requested frame box.

#include "base/error.h"
#include "capture/capture_provider.h"

namespace oxae {

struct frameSize {
  int width = 0;
  int height = 0;
};

inline constexpr int largestScreenSide = 32768;

// The output size of a screen of screenWidth × screenHeight fitted into the box of
// options: aspect kept, never enlarged, truncated toward zero. Refuses impossible
// screen sizes with "screen size".
result<frameSize> fitFrame(int screenWidth, int screenHeight, const displayOptions& options);

}  // namespace oxae
