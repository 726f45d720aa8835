#include "capture/fit.h"

#include <algorithm>

namespace oxae {

result<frameSize> fitFrame(int screenWidth, int screenHeight, const displayOptions& options) {
  if (screenWidth <= 0 || screenHeight <= 0 || screenWidth > largestScreenSide || screenHeight > largestScreenSide)
    return fail("screen size");
  double scale = std::min(1.0, std::min(static_cast<double>(options.Width) / screenWidth,
                                        static_cast<double>(options.Height) / screenHeight));
  int width = static_cast<int>(screenWidth * scale);
  int height = static_cast<int>(screenHeight * scale);
  // An empty box leaves no bitmap to draw into.
  if (width <= 0 || height <= 0) return fail("bitmap");
  return frameSize{width, height};
}

}  // namespace oxae
