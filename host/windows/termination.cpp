#include "host/termination.h"

namespace oxae {

// The bridge has no console on Windows; it ends through its tray and local page.
void watchTermination(std::function<void()>) {}

}  // namespace oxae
