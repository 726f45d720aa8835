/*
 * Holds the viewer's stream settings and maps them to the JSON members width, height, fps,
 * quality, audio and audioProfile.
 */
#pragma once
// The viewer's stream settings.

#include <string>
#include <tuple>

#include "base/json.h"

namespace oxae {

struct streamSettings {
  int Width = 1600;
  int Height = 900;
  int FPS = 15;
  int Quality = 70;
  bool Audio = true;
  std::string AudioProfile = "balanced";

  // Every field within its range, bounds included.
  bool valid() const {
    // The defaults (1600×900, 15 fps, quality 70, "balanced") pass. The profile match is exact, so
    // "Full" fails. Audio is not checked.
    return Width >= 320 && Width <= 1920 && Height >= 180 && Height <= 1080 && FPS >= 5 && FPS <= 30 &&
           Quality >= 40 && Quality <= 90 &&
           (AudioProfile == "light" || AudioProfile == "balanced" || AudioProfile == "full");
  }
};

template <>
struct jsonRecord<streamSettings> {
  static constexpr auto fields = std::make_tuple(
      jsonField("width", &streamSettings::Width), jsonField("height", &streamSettings::Height),
      jsonField("fps", &streamSettings::FPS), jsonField("quality", &streamSettings::Quality),
      jsonField("audio", &streamSettings::Audio), jsonField("audioProfile", &streamSettings::AudioProfile));
};

}  // namespace oxae
