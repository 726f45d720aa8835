#include "base/termination.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace oxae {
namespace {

// The console's control events arrive on a thread the system starts; they are handed to
// the one live watcher, whose own thread makes the call.
std::mutex activeMu;
terminationWatch* activeOwner = nullptr;
std::function<void()> activeRequest;

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(activeMu);
  if (activeRequest) activeRequest();
  return activeOwner ? TRUE : FALSE;
}

}  // namespace

// Programs without a console (the bridge) never receive these events.
void holdTermination() {}

struct terminationWatch::watcher {
  std::mutex mu;
  std::condition_variable wake;
  bool requested = false;
  bool stopping = false;
  std::thread thread;
};

terminationWatch::terminationWatch(std::function<void()> onTerminate) : watcher_(std::make_unique<watcher>()) {
  watcher* state = watcher_.get();
  state->thread = std::thread([state, onTerminate = std::move(onTerminate)] {
    std::unique_lock lock(state->mu);
    state->wake.wait(lock, [state] { return state->requested || state->stopping; });
    if (state->stopping) return;
    lock.unlock();
    onTerminate();
  });
  {
    std::lock_guard lock(activeMu);
    activeOwner = this;
    activeRequest = [state] {
      std::lock_guard inner(state->mu);
      state->requested = true;
      state->wake.notify_all();
    };
  }
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

terminationWatch::~terminationWatch() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  {
    std::lock_guard lock(activeMu);
    if (activeOwner == this) {
      activeOwner = nullptr;
      activeRequest = nullptr;
    }
  }
  {
    std::lock_guard lock(watcher_->mu);
    watcher_->stopping = true;
    watcher_->wake.notify_all();
  }
  watcher_->thread.join();
}

}  // namespace oxae
