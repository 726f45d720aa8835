#pragma once
// What webrtcbin's callbacks reach: the state and callbacks of one peer, never the
// pipeline itself, so dropping the last reference on a library thread is harmless.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/callback_slot.h"
#include "base/signal.h"
#include "base/thread_safety.h"
#include "rtc/gst_handles.h"
#include "rtc/peer_connection.h"

namespace oxae {

class gstChannel;

class peerHub : public std::enable_shared_from_this<peerHub> {
 public:
  using poster = std::function<void(std::function<void()>)>;

  explicit peerHub(poster post) : post_(std::move(post)) {}

  callbackSlot<dataChannelPtr> dataChannelFn;
  callbackSlot<connectionState> stateFn;
  std::atomic<connectionState> current{connectionState::fresh};
  const std::shared_ptr<signal> gathered = std::make_shared<signal>();
  // Raised by close: ends every wait on the library at once.
  signal closing;

  bool isClosed() const;
  // Hands a task to the executor; it is skipped if the peer closes first.
  void dispatch(std::function<void()> task);
  void reportState(connectionState state);

  // Keeps a channel the remote side opened; false once the peer is closed.
  bool adopt(std::shared_ptr<gstChannel> channel);
  std::vector<std::shared_ptr<gstChannel>> channels() const;

  struct closedPeer {
    connectionState before;
    std::vector<std::shared_ptr<gstChannel>> channels;
    // The callbacks taken out of their slots: what they hold goes when the closing
    // peer is done, not while it still tears down.
    std::function<void(dataChannelPtr)> dataChannelFn;
    std::function<void(connectionState)> stateFn;
  };
  // Marks the peer closed, takes its callbacks and channels and raises every wait;
  // none on a second call.
  std::optional<closedPeer> markClosed();

 private:
  // Where callbacks run; fixed for the peer's life.
  const poster post_;
  mutable mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<gstChannel>> channels_ GUARDED_BY(mu_);
};

// Connects webrtcbin's signals and the pipeline's bus to hub; returns the signal
// handlers to disconnect on close.
std::vector<gulong> connectPeerEvents(GstElement* pipeline, GstElement* webrtc, const std::shared_ptr<peerHub>& hub);

}  // namespace oxae
