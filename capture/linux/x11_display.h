#pragma once
// Our X connections: each one owned by exactly one user and guarded by its lock, with
// protocol errors recorded instead of ending the process.

#include <X11/Xlib.h>

#include <memory>

#include "base/error.h"
#include "base/unique_handle.h"
#include "capture/fit.h"

namespace oxae {

// Closes the connection and forgets its recorded errors.
void closeDisplay(Display* display);
using displayHandle = uniqueHandle<Display*, closeDisplay>;

// Opens $DISPLAY; refuses with "screen DC" when there is no X server to talk to.
result<displayHandle> openDisplay();

// What takeDisplayError reports once the connection to the server is gone.
inline constexpr int displayConnectionLost = -1;

// Runs XSync and returns the first protocol error since the last check (0 for none,
// displayConnectionLost for good once the server is gone).
int takeDisplayError(Display* display);

// Whether the server went away; the connection is of no further use and is to be closed.
bool displayLost(Display* display);

// The root window's current size.
result<frameSize> rootSize(Display* display);

}  // namespace oxae
