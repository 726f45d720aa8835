/*
 * Checks that fitFrame shrinks a screen into a box while keeping its aspect ratio and never
 * enlarging it. It truncates fractional sides. It refuses any screen side outside 1 to 32768 with
 * the text "screen size".
 */
#include <gtest/gtest.h>

#include "capture/fit.h"

namespace oxae {
namespace {

TEST(FitFrame, KeepsAspectNeverEnlargesAndTruncates) {
  struct row {
    int screenWidth, screenHeight, boxWidth, boxHeight, wantWidth, wantHeight;
  };
  // The scale is the smaller of the two box-to-screen ratios, capped at 1. For 1920x1200 into
  // 1280x720 that is 720/1200 = 0.6, giving 1152x720. For the portrait 1080x1920 into 1920x1080 it
  // is 0.5625, and 1080 x 0.5625 = 607.5 truncates to 607.
  const row rows[] = {
      {1366, 768, 1920, 1080, 1366, 768},   // scale capped at 1
      {1920, 1200, 1280, 720, 1152, 720},   // other aspect: fits inside
      {1920, 1080, 1366, 768, 1365, 768},   // truncated, not rounded
      {1920, 1080, 1600, 900, 1600, 900},
      {3840, 2160, 320, 180, 320, 180},
      {1080, 1920, 1920, 1080, 607, 1080},  // portrait screen
  };
  for (const auto& r : rows) {
    auto got = fitFrame(r.screenWidth, r.screenHeight, {r.boxWidth, r.boxHeight, 70, 15});
    ASSERT_TRUE(got) << r.screenWidth << "x" << r.screenHeight;
    EXPECT_EQ(got->width, r.wantWidth) << r.screenWidth << "x" << r.screenHeight << " into " << r.boxWidth;
    EXPECT_EQ(got->height, r.wantHeight) << r.screenWidth << "x" << r.screenHeight << " into " << r.boxWidth;
  }
}

TEST(FitFrame, RefusesImpossibleScreens) {
  const int sizes[][2] = {{0, 0}, {1920, 0}, {-1, 1080}, {32769, 1080}, {1920, 32769}};
  for (const auto& size : sizes) {
    auto got = fitFrame(size[0], size[1], {1600, 900, 70, 15});
    ASSERT_FALSE(got) << size[0] << "x" << size[1];
    EXPECT_EQ(got.error().text, "screen size");
  }
  EXPECT_TRUE(fitFrame(32768, 32768, {1600, 900, 70, 15}));
}

}  // namespace
}  // namespace oxae
