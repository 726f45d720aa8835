#pragma once
// Playback-audio capture on Linux: the monitor of the sound server's default sink, so
// the viewer hears what the PC plays while the PC keeps playing it.

#include <chrono>

#include "capture/audio_broker.h"

namespace oxae {

struct pulseTimings {
  // The server must accept us and describe its default sink within this; a server
  // that has stopped answering would otherwise hold the start forever.
  std::chrono::steady_clock::duration setupWait = std::chrono::seconds(3);
  // A recorded monitor delivers samples (silence included) every few milliseconds once
  // flowing; an idle sink may take up to two seconds to start. None for this long while
  // the sink is not suspended means the server has stalled.
  std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(5);
};

// The capture loop for the audio broker: 16-bit PCM at the sink's own rate, with the
// sink's channels mixed down by the server to at most two.
captureLoop pulseCapture(pulseTimings timings = {});

}  // namespace oxae
