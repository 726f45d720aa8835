/*
 * Tests the synthetic capture provider used by other tests. It checks that frames are fitted
 * inside the requested box and that each frame's pixels encode its own sequence number. It also
 * checks that every input and audio-mode request is recorded, and that scripted failures surface
 * as a refused call or as a packet's issue text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "jpeg_decode.h"
#include "tests/support/synthetic_capture.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

TEST(SyntheticCapture, FramesCarryTheirNumberAndFitTheBox) {
  syntheticCapture capture(1920, 1080);
  for (auto box : {displayOptions{1600, 900, 70, 15}, displayOptions{320, 180, 40, 5}, displayOptions{1280, 1024, 90, 30}}) {
    auto jpeg = capture.Frame(box);
    ASSERT_TRUE(jpeg);
    auto image = testing::decodeJPEG(*jpeg);
    ASSERT_TRUE(image.ok);
    EXPECT_LE(image.width, box.Width);
    EXPECT_LE(image.height, box.Height);
    // frames() counts the frames made so far and numbering starts at zero, so the newest frame
    // carries frames() - 1.
    EXPECT_EQ(syntheticCapture::frameNumber(image.rgb, image.width, image.height), capture.frames() - 1);
  }
  // The three frames above are 0 to 2 and these 300 are 3 to 302, so the next frame must read back
  // as 303.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(capture.Frame({640, 360, 70, 15}));
  auto jpeg = capture.Frame({640, 360, 70, 15});
  auto image = testing::decodeJPEG(*jpeg);
  EXPECT_EQ(syntheticCapture::frameNumber(image.rgb, image.width, image.height), 303u);
}

TEST(SyntheticCapture, RecordsInputAndScriptsAudio) {
  syntheticCapture capture;
  command click;
  click.Action = "click";
  click.X = 0.25;
  ASSERT_TRUE(capture.Input(click));
  // The refused call below is still recorded, so inputs() holds two entries.
  capture.failInput("Windows input rejected: Access is denied.");
  EXPECT_FALSE(capture.Input(click));
  ASSERT_EQ(capture.inputs().size(), 2u);
  EXPECT_EQ(capture.inputs()[0].X, 0.25);

  // The refusal's text is also what AudioPacket reports as its issue; the next AudioMode call
  // succeeds again.
  capture.failAudio("Windows audio device unavailable");
  auto refused = capture.AudioMode("mobile");
  ASSERT_FALSE(refused);
  EXPECT_EQ(capture.AudioPacket("balanced").issue, "Windows audio device unavailable");

  ASSERT_TRUE(capture.AudioMode("mobile"));
  std::vector<std::uint8_t> bytes;
  // Packets arrive asynchronously, so poll for up to about a second.
  for (int i = 0; i < 100 && bytes.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    bytes = capture.AudioPacket("balanced").bytes;
  }
  ASSERT_GT(bytes.size(), 12u);
  // Bytes 4 and 5 are read as a little-endian 16-bit value.
  EXPECT_EQ(bytes[4] | bytes[5] << 8, 24000);
  EXPECT_EQ(bytes[8], 1);
  ASSERT_TRUE(capture.AudioMode("desktop"));
  // Every request is kept, the refused one included.
  EXPECT_EQ(capture.audioModes(), (std::vector<std::string>{"mobile", "mobile", "desktop"}));
}

}  // namespace
}  // namespace oxae
