#pragma once
// The Windows operations behind nativeCapture.

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "capture/audio_broker.h"
#include "capture/capture_provider.h"

namespace oxae {

// One JPEG of the primary display fitted into the box of options (GDI, HALFTONE).
result<std::vector<std::uint8_t>> captureFrameSettings(const displayOptions& options);

// Encodes a command and injects it with one SendInput call. Callers validate first.
status applyInput(const command& input);

// WASAPI loopback of the default playback device until ctx ends.
status captureAudio(const contextPtr& ctx, const chunkSink& sink, readiness& ready);

}  // namespace oxae
