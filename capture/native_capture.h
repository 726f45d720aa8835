#pragma once
// The PC's own capture provider and the process-wide set-up it relies on.

#include <memory>

#include "base/error.h"
#include "capture/capture_provider.h"
#include "capture/fit.h"

namespace oxae {

// A fresh provider for one sharing session (the bridge's provider factory).
std::shared_ptr<captureProvider> newNativeCapture();

// Once at start, before any session: screen sizes and positions in physical pixels.
void configureDisplay();

// Once at start, after configureDisplay: the background focus monitor. Returns at once.
void startFocusMonitor();
// At the end: stops the focus monitor and joins its thread.
void stopFocusMonitor();

// The primary display's size in pixels, read afresh.
result<frameSize> dimensions();

}  // namespace oxae
