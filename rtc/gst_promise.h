#pragma once
// Waiting on webrtcbin's asynchronous replies (GstPromise) from one of our threads.

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "rtc/gst_handles.h"

namespace oxae {

// One promise and its wait. The change function only raises a signal: webrtcbin's
// thread never waits on our behalf.
class promiseWaiter {
 public:
  promiseWaiter();
  promiseWaiter(const promiseWaiter&) = delete;
  promiseWaiter& operator=(const promiseWaiter&) = delete;

  // The promise to hand to webrtcbin.
  GstPromise* get() { return promise_.get(); }

  // The reply (owned by the promise), or an error when none came by deadline, ctx
  // ended, closing was raised (the peer closed), or webrtcbin reported a failure.
  result<const GstStructure*> wait(const char* what, const contextPtr& ctx, signal& closing,
                                   std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<signal> done_;
  promisePtr promise_;
};

}  // namespace oxae
