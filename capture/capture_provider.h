#pragma once
// The seam between a sharing session and the PC: screen, input, focus and playback
// audio. Only standard types cross it, so sessions and test doubles need no platform
// library.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oxae {

// The frame request: the box the frame must fit, JPEG quality and the caller's pace.
struct displayOptions {
  int Width = 0;
  int Height = 0;
  int Quality = 0;
  int FPS = 0;  // for the caller; the grab does not consult it
};

// One remote input command. Positions are fractions of the frame (0–1), relative
// movement fractions of the display (−1 to 1).
struct command {
  std::string Action;
  double X = 0;
  double Y = 0;
  std::int64_t Delta = 0;
  std::string Key;
  std::string Text;
  double DX = 0;
  double DY = 0;
};

// A drained audio packet ("CVA1" form, may be empty) and the capture's last error text
// (empty while capture is healthy).
struct audioPacket {
  std::vector<std::uint8_t> bytes;
  std::string issue;
};

// A frame that may be left out: unchanged is set (and jpeg empty) when the screen shows
// exactly what the picture this provider last made for the same box and quality showed.
struct changedFrame {
  std::vector<std::uint8_t> jpeg;
  bool unchanged = false;
};

struct focusState {
  bool editable = false;
  bool password = false;
};

class captureProvider {
 public:
  virtual ~captureProvider() = default;

  // "desktop" stops playback capture; "mobile" starts it.
  virtual status AudioMode(const std::string& mode) = 0;
  // Drains queued audio reduced for the profile ("light", "balanced" or "full").
  virtual audioPacket AudioPacket(const std::string& profile) = 0;
  virtual focusState Focus() = 0;
  // One JPEG of the primary display, fitted into the requested box.
  virtual result<std::vector<std::uint8_t>> Frame(const displayOptions& options) = 0;
  // Like Frame, but a picture identical to the last one is neither encoded nor returned.
  // Providers that cannot tell always make a new picture.
  virtual result<changedFrame> ChangedFrame(const displayOptions& options) {
    auto jpeg = Frame(options);
    if (!jpeg) return std::unexpected(jpeg.error());
    return changedFrame{std::move(*jpeg), false};
  }
  virtual status Input(const command& input) = 0;
};

}  // namespace oxae
