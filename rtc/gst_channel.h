#pragma once
// A data channel the remote side opened on webrtcbin. Library threads only record
// what happened and hand it to the peer's executor, where the callbacks run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/gst_handles.h"
#include "rtc/peer_connection.h"

namespace oxae {

struct channelHub;

class gstChannel final : public dataChannel {
 public:
  gstChannel(std::shared_ptr<channelHub> hub, std::string label);

  std::string label() const override { return label_; }
  channelState readyState() const override;
  std::uint64_t bufferedAmount() const override;

  void onOpen(std::function<void()> fn) override;
  void onMessage(std::function<void(bool, std::string_view)> fn) override;
  void onClose(std::function<void()> fn) override;

  status sendText(std::string_view text) override;
  status sendBinary(std::span<const std::uint8_t> data) override;
  void close() override;

  // The SCTP association under the channel failed: webrtcbin still calls it open,
  // but nothing will ever pass again. It reads closed from now on.
  void loseAssociation();

  channelHub& hub() { return *hub_; }

 private:
  result<gobjectRef<GstWebRTCDataChannel>> openChannel();

  std::shared_ptr<channelHub> hub_;
  std::string label_;
};

// webrtcbin's "on-data-channel" handler; its user data is a sharedData<peerHub>.
void handleDataChannel(GstElement* webrtc, GstWebRTCDataChannel* raw, gpointer data);

// The channels of a closing peer, unhooked from their callbacks.
struct closingChannels {
  // Released once the pipeline has stopped.
  std::vector<gobjectRef<GstWebRTCDataChannel>> held;
  // Those whose close the remote side will acknowledge (they are also in held).
  std::vector<GstWebRTCDataChannel*> awaited;
};

// Unhooks every channel (no callback of theirs runs afterwards) and asks the open
// ones to close. answering: the remote side is connected and can acknowledge.
closingChannels closeChannels(const std::vector<std::shared_ptr<gstChannel>>& channels, bool answering);

// Waits until every awaited channel reads closed, or until deadline.
void waitClosed(const closingChannels& channels, std::chrono::steady_clock::time_point deadline);

}  // namespace oxae
