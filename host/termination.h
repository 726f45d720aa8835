#pragma once
// Turns the platform's termination requests (Ctrl+C, SIGTERM) into a call, once.

#include <functional>

namespace oxae {

// Call before any other thread starts, so the signals reach only the watcher.
void watchTermination(std::function<void()> onTerminate);

}  // namespace oxae
