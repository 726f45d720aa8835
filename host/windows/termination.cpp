#include "host/termination.h"

namespace oxae {

// The bridge has no console on Windows; it ends through its tray and local page.
void holdTermination() {}

struct terminationWatch::watcher {};

terminationWatch::terminationWatch(std::function<void()>) {}

terminationWatch::~terminationWatch() = default;

}  // namespace oxae
