#pragma once
// How much of one data channel's incoming traffic may wait for its message callback.
// Callbacks run one at a time on the peer's executor: a reader that falls behind
// (input injection that blocks) must not let the remote side fill our memory, so past
// the bound messages are dropped, as everything else here drops rather than queues.

#include <cstddef>

namespace oxae {

// 256 messages is seconds of the busiest input a viewer sends (pointer moves at the
// display's rate, keys, a settings change now and then); 1 MiB is sixteen of the
// largest messages a channel carries (64 KiB), so a few big ones cannot hold more.
inline constexpr std::size_t inboundMessageLimit = 256;
inline constexpr std::size_t inboundByteLimit = std::size_t(1) << 20;

// Not synchronised: the owner guards it.
class inboundBudget {
 public:
  enum class verdict {
    queued,
    dropped,
    firstDropped,  // the first drop since the queue was last empty: worth one log line
  };

  explicit inboundBudget(std::size_t messages = inboundMessageLimit, std::size_t bytes = inboundByteLimit)
      : messageLimit_(messages), byteLimit_(bytes) {}

  // Whether a message of this size may wait for the callback.
  verdict admit(std::size_t size) {
    if (count_ < messageLimit_ && size <= byteLimit_ - bytes_) {
      ++count_;
      bytes_ += size;
      return verdict::queued;
    }
    return dropped_++ == 0 ? verdict::firstDropped : verdict::dropped;
  }

  // A queued message has been delivered. Once the queue is empty again, returns how
  // many were dropped since it last was (0 when none were).
  std::size_t settle(std::size_t size) {
    if (count_ > 0) --count_;
    bytes_ = size < bytes_ ? bytes_ - size : 0;
    if (count_ > 0) return 0;
    std::size_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
  }

  std::size_t waiting() const { return count_; }
  std::size_t waitingBytes() const { return bytes_; }

 private:
  std::size_t messageLimit_;
  std::size_t byteLimit_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace oxae
