#pragma once
// The viewer's stream settings.

#include <string>

namespace oxae {

struct streamSettings {
  int Width = 1600;
  int Height = 900;
  int FPS = 15;
  int Quality = 70;
  bool Audio = true;
  std::string AudioProfile = "balanced";
};

}  // namespace oxae
