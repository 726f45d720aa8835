#pragma once
// One session's playback-audio broker: starts and stops the capture task on mode
// changes and keeps a short queue of converted chunks for the media pump.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/thread_safety.h"
#include "capture/capture_provider.h"

namespace oxae {

struct audioChunk {
  int rate = 0;
  int channels = 0;
  std::vector<std::uint8_t> pcm;
};

// A single chunk keeps its newest bytes up to this; so does the whole queue.
inline constexpr std::size_t audioQueueBytes = 38400;
inline constexpr std::size_t audioQueueChunks = 12;

// The one-slot queue through which a capture loop says whether it runs: the first
// value delivered counts, later ones are ignored.
class readiness {
 public:
  void deliver(status outcome);
  std::optional<status> waitFor(std::chrono::steady_clock::duration timeout);

 private:
  mutex mu_;
  conditionVariable cv_;
  std::optional<status> value_ GUARDED_BY(mu_);
};

using chunkSink = std::function<void(int rate, int channels, std::vector<std::uint8_t> pcm)>;
// The capture loop of a platform: runs until ctx ends (returning no error) or fails;
// delivers success on ready once capture runs.
using captureLoop = std::function<status(const contextPtr& ctx, const chunkSink& sink, readiness& ready)>;

class audioBroker {
 public:
  struct timings {
    std::chrono::steady_clock::duration stopWait = std::chrono::seconds(4);
    std::chrono::steady_clock::duration startWait = std::chrono::seconds(5);
  };

  explicit audioBroker(captureLoop loop) : audioBroker(std::move(loop), timings{}) {}
  audioBroker(captureLoop loop, timings waits);
  // Stops a running capture, waiting for it as set does.
  ~audioBroker();
  audioBroker(const audioBroker&) = delete;
  audioBroker& operator=(const audioBroker&) = delete;

  // "desktop" or "mobile"; a running capture is always stopped first.
  status set(const std::string& mode);
  // Drains the queue into one "CVA1" packet (empty when nothing is queued) with the
  // current issue.
  audioPacket packet();

 private:
  struct shared {
    mutex mu;
    signalPtr done GUARDED_BY(mu);  // the running capture's, telling it from a successor
    std::deque<audioChunk> chunks GUARDED_BY(mu);
    std::size_t queued GUARDED_BY(mu) = 0;
    std::string issue GUARDED_BY(mu);
  };
  static void append(shared& state, const contextPtr& ctx, int rate, int channels, std::vector<std::uint8_t> pcm);
  status stopRunning() REQUIRES(operation_);

  captureLoop loop_;
  timings waits_;
  mutex operation_;
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
  task capture_ GUARDED_BY(operation_);
};

}  // namespace oxae
