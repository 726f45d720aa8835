#pragma once
// Test-only offering side: a bare webrtcbin that plays the viewer's part (it offers
// and opens the data channels), driven directly through GStreamer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/gst_handles.h"

namespace oxae::testing {

struct received {
  bool text = false;
  std::string data;
};

// One data channel on the offering side, with everything it received.
class offeredChannel {
 public:
  explicit offeredChannel(gobjectRef<GstWebRTCDataChannel> channel);
  ~offeredChannel();

  std::string label;
  bool sendText(const std::string& text);
  bool sendBinary(const std::vector<std::uint8_t>& data);
  void close();
  bool isOpen();
  // Bytes sent and not yet handed to the transport.
  std::uint64_t bufferedAmount();

  bool waitOpen(std::chrono::milliseconds limit);
  bool waitClosed(std::chrono::milliseconds limit);
  // Waits until at least count messages arrived; returns a copy of all of them.
  std::vector<received> waitMessages(std::size_t count, std::chrono::milliseconds limit);

  // Called from GStreamer's threads.
  void opened();
  void closed();
  void message(bool text, std::string data);

 private:
  gobjectRef<GstWebRTCDataChannel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool closed_ = false;
  std::vector<received> messages_;
};

struct offeredCandidate {
  unsigned mlineIndex = 0;
  std::string candidate;
};

class offerer {
 public:
  offerer();
  ~offerer();

  // Channels as the viewer makes them: "frames" unordered with one retransmission,
  // "audio" unordered with none, anything else ordered and reliable.
  std::shared_ptr<offeredChannel> createChannel(const std::string& label);
  // The offer SDP; with waitGathering it holds every candidate, otherwise none and
  // the candidates come through candidates().
  std::string createOffer(bool waitGathering);
  bool setAnswer(const std::string& sdp);
  std::vector<offeredCandidate> candidates(std::chrono::milliseconds waitComplete);
  // The offerer disappears without closing anything, as a killed browser would.
  void vanish();

 private:
  gstRef<GstElement> pipeline_;
  // Held by the pipeline.
  GstElement* webrtc_ = nullptr;
  std::vector<std::shared_ptr<offeredChannel>> channels_;
  std::shared_ptr<struct offererState> state_;
};

}  // namespace oxae::testing
