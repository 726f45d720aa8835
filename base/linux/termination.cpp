#include "base/termination.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace oxae {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void holdTermination() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct terminationWatch::watcher {
  std::atomic<bool> stopping{false};
  std::thread thread;
};

terminationWatch::terminationWatch(std::function<void()> onTerminate) : watcher_(std::make_unique<watcher>()) {
  // sigwait needs the signals blocked in this thread too; holdTermination already did
  // that for the whole process when it was called first.
  holdTermination();
  watcher_->thread = std::thread([state = watcher_.get(), onTerminate = std::move(onTerminate)] {
    sigset_t set = terminationSignals();
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    if (!state->stopping.load()) onTerminate();
  });
}

terminationWatch::~terminationWatch() {
  watcher_->stopping.store(true);
  // Wakes the watcher's sigwait; a thread-directed signal it has not taken (it is
  // running onTerminate) goes away with the thread.
  pthread_kill(watcher_->thread.native_handle(), SIGTERM);
  watcher_->thread.join();
}

}  // namespace oxae
