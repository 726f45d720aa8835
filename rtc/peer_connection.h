#pragma once
// Our narrow WebRTC seam: one answering peer connection and the data channels the
// remote side opens. Nothing of the underlying library shows here, so the session
// can be built and tested against a fake.
//
// Threading: every callback is handed to the configuration's `post` and runs there,
// never on the library's own threads. `post` must run tasks one at a time, in the
// order given (a strand); without one, each peer runs its callbacks on a thread of
// its own. Set a channel's callbacks inside the data-channel callback: events of that
// channel are queued behind it, so none is missed.
//
// Incoming messages: a channel left without a message callback by then drops what
// arrives at once, without copying it. Messages waiting for a callback that falls
// behind are bounded (rtc/inbound_budget.h); past that they are dropped, with a log
// line, never queued without limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace oxae {

// One entry of the relay's ICE server list.
struct iceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct rtcConfiguration {
  std::vector<iceServer> iceServers;
  // "all" or "relay".
  std::string iceTransportPolicy = "all";
  // Where callbacks run; see above.
  std::function<void(std::function<void()>)> post;
};

enum class connectionState { fresh, connecting, connected, disconnected, failed, closed };
enum class channelState { connecting, open, closing, closed };

// The names WebRTC gives these states ("new", "connected", "open", ...).
const char* stateName(connectionState state);
const char* stateName(channelState state);

// A remote ICE candidate as the signaling carries it. The media line is found by
// sdpMLineIndex, else by sdpMid; usernameFragment is accepted and not needed (one
// peer connection never restarts ICE). An empty candidate marks the end of them.
struct iceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::string usernameFragment;
};

// Candidate types ("host", "srflx", "prflx", "relay") of the selected pair.
struct candidatePair {
  std::string localType;
  std::string remoteType;
};

class dataChannel {
 public:
  virtual ~dataChannel() = default;

  virtual std::string label() const = 0;
  virtual channelState readyState() const = 0;
  // Bytes queued by send and not yet handed to the transport.
  virtual std::uint64_t bufferedAmount() const = 0;

  // Runs once, when the channel is open; also for a channel that arrived open.
  virtual void onOpen(std::function<void()> fn) = 0;
  // text is false for a binary message.
  virtual void onMessage(std::function<void(bool text, std::string_view data)> fn) = 0;
  virtual void onClose(std::function<void()> fn) = 0;

  virtual status sendText(std::string_view text) = 0;
  virtual status sendBinary(std::span<const std::uint8_t> data) = 0;
  virtual void close() = 0;
};

using dataChannelPtr = std::shared_ptr<dataChannel>;

class peerConnection {
 public:
  virtual ~peerConnection() = default;

  // Set both before setRemoteOffer. A failed SCTP association is reported as
  // disconnected (and closes every channel): it comes long before ICE gives up.
  virtual void onDataChannel(std::function<void(dataChannelPtr)> fn) = 0;
  virtual void onStateChange(std::function<void(connectionState)> fn) = 0;
  virtual connectionState state() const = 0;

  // Waits for the library to take the offer (at most 10 s); ends at once, with an
  // error, when ctx ends or the peer is closed.
  virtual status setRemoteOffer(const contextPtr& ctx, const std::string& sdp) = 0;
  // Creates the answer, sets it as the local description and waits for candidate
  // gathering to finish (at most gatherLimit), then returns the local SDP with every
  // candidate gathered so far. Fails when ctx ends or the peer is closed first, and
  // under the relay policy when no candidate was gathered.
  virtual result<std::string> createAnswer(const contextPtr& ctx,
                                           std::chrono::milliseconds gatherLimit = std::chrono::seconds(8)) = 0;
  virtual status addRemoteCandidate(const iceCandidate& candidate) = 0;

  // The pair ICE selected on the transport carrying the data channels; none before.
  virtual std::optional<candidatePair> selectedPair() const = 0;

  // Closes every channel, then the connection; no callback runs afterwards. Blocks
  // until the library has let go: never call it from inside a callback's library
  // thread (callbacks run on `post`, where it is fine).
  virtual void close() = 0;
};

// A new answering peer connection.
result<std::shared_ptr<peerConnection>> newPeerConnection(const rtcConfiguration& configuration);

// Loads the library and makes the DTLS certificate ahead of the first peer. Safe to
// call more than once and from any thread; newPeerConnection calls it too.
status warmUpRtc();

}  // namespace oxae
