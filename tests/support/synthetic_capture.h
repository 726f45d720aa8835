#pragma once
// A capture provider for tests and the test host: a deterministic moving picture whose
// frame number is written into its pixels, recorded input, and scripted audio.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/audio_broker.h"
#include "capture/capture_provider.h"

namespace oxae {

// The frame number is drawn as a row of 32 cells (most significant bit first) along
// the top of the frame: white for 1, black for 0. Each cell is frameCell pixels
// square, so it survives scaling down to the smallest stream size and JPEG.
inline constexpr int frameCells = 32;

class syntheticCapture final : public captureProvider {
 public:
  // The pretend screen; frames are fitted into the request as the real grab does.
  explicit syntheticCapture(int screenWidth = 1920, int screenHeight = 1080);

  status AudioMode(const std::string& mode) override;
  audioPacket AudioPacket(const std::string& profile) override;
  focusState Focus() override;
  result<std::vector<std::uint8_t>> Frame(const displayOptions& options) override;
  status Input(const command& input) override;

  // Every command given to Input, in order.
  std::vector<command> inputs();
  // Makes every later Input fail with this text (none: succeed again).
  void failInput(std::optional<std::string> text);
  void setFocus(focusState state);
  // Makes the next "mobile" fail with this text, as a missing device would.
  void failAudio(std::optional<std::string> text);
  std::vector<std::string> audioModes();
  // Frames made so far.
  std::uint32_t frames();

  // The BGRX picture of frame number n at width × height (what Frame encodes).
  static std::vector<std::uint8_t> picture(std::uint32_t n, int width, int height);
  // Reads the frame number back from decoded RGB pixels of a frame.
  static std::uint32_t frameNumber(const std::vector<std::uint8_t>& rgb, int width, int height);

 private:
  int screenWidth_, screenHeight_;
  std::mutex mu_;
  std::uint32_t frames_ = 0;
  std::vector<command> inputs_;
  std::optional<std::string> inputError_;
  focusState focus_;
  std::optional<std::string> audioError_;
  std::vector<std::string> modes_;
  audioBroker audio_;
};

// 10 ms of a 440 Hz tone at 48 kHz stereo, as 16-bit PCM; chunk k continues the tone
// of chunk k − 1.
std::vector<std::uint8_t> syntheticTone(std::uint64_t chunk);

}  // namespace oxae
