#pragma once
// Notes when the last packet left through a peer's network sinks, so a closing peer
// can let its final packets out before tearing the pipeline down.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "rtc/gst_handles.h"

namespace oxae {

class outgoingWatch {
 public:
  // None when webrtc has no network sink yet.
  static std::unique_ptr<outgoingWatch> attach(GstElement* webrtc);
  ~outgoingWatch();
  outgoingWatch(const outgoingWatch&) = delete;
  outgoingWatch& operator=(const outgoingWatch&) = delete;

  // Returns once nothing has gone out for quiet, or at deadline.
  void waitQuiet(std::chrono::steady_clock::duration quiet, std::chrono::steady_clock::time_point deadline) const;

 private:
  // Shared with the probes: one still running after removal keeps it alive.
  using stamp = std::atomic<std::int64_t>;

  outgoingWatch();
  void touch();
  std::chrono::steady_clock::time_point last() const;
  static GstPadProbeReturn onOutgoing(GstPad*, GstPadProbeInfo*, gpointer data);

  std::shared_ptr<stamp> stamp_;
  std::vector<std::pair<gstRef<GstPad>, gulong>> probes_;
};

}  // namespace oxae
