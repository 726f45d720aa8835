#include "rtc/gst_promise.h"

#include <string>

namespace oxae {

promiseWaiter::promiseWaiter() : done_(std::make_shared<signal>()) {
  using data = sharedData<signal>;
  promise_.reset(gst_promise_new_with_change_func([](GstPromise*, gpointer user) { data::from(user).raise(); },
                                                  data::make(done_), data::release));
}

result<const GstStructure*> promiseWaiter::wait(const char* what, const contextPtr& ctx, signal& closing,
                                                std::chrono::steady_clock::time_point deadline) {
  signal::callbackId hook = 0;
  if (ctx) hook = ctx->onCancel([done = done_] { done->raise(); });
  signal::callbackId closeHook = closing.onRaise([done = done_] { done->raise(); });
  done_->waitUntil(deadline);
  if (ctx && hook) ctx->forget(hook);
  if (closeHook) closing.forget(closeHook);
  if (ctx && ctx->done()) {
    gst_promise_interrupt(promise_.get());
    return std::unexpected(*ctx->err());
  }
  if (closing.raised()) {
    gst_promise_interrupt(promise_.get());
    return fail("peer connection closed");
  }
  if (!done_->raised()) {
    gst_promise_interrupt(promise_.get());
    return fail(std::string(what) + ": no reply in time");
  }
  // Already settled, so this returns at once.
  if (gst_promise_wait(promise_.get()) != GST_PROMISE_RESULT_REPLIED) {
    return fail(std::string(what) + ": interrupted");
  }
  const GstStructure* reply = gst_promise_get_reply(promise_.get());
  if (reply && gst_structure_has_field(reply, "error")) {
    gerrorPtr failure;
    gst_structure_get(reply, "error", G_TYPE_ERROR, failure.receive(), nullptr);
    return fail(std::string(what) + ": " + (failure ? failure->message : "failed"));
  }
  return reply;
}

}  // namespace oxae
