#pragma once
// Turns the platform's termination requests (Ctrl+C, SIGTERM) into a call, once.

#include <functional>
#include <memory>

namespace oxae {

// Keeps the termination requests from every thread started after this call, so they
// reach only a watcher: call it before any other thread starts. A request that comes
// while no watcher lives stays pending and does nothing.
void holdTermination();

// Calls onTerminate once, on a thread of its own, when a termination request arrives
// while it lives. Destroying it stops and joins that thread: once the destructor has
// returned, onTerminate is not running and never will, so it may name things that end
// right after.
class terminationWatch {
 public:
  explicit terminationWatch(std::function<void()> onTerminate);
  ~terminationWatch();

  terminationWatch(const terminationWatch&) = delete;
  terminationWatch& operator=(const terminationWatch&) = delete;

 private:
  struct watcher;
  std::unique_ptr<watcher> watcher_;
};

}  // namespace oxae
