#include "rtc/peer_connection.h"

namespace oxae {

const char* stateName(connectionState state) {
  switch (state) {
    case connectionState::fresh: return "new";
    case connectionState::connecting: return "connecting";
    case connectionState::connected: return "connected";
    case connectionState::disconnected: return "disconnected";
    case connectionState::failed: return "failed";
    case connectionState::closed: return "closed";
  }
  return "unknown";
}

const char* stateName(channelState state) {
  switch (state) {
    case channelState::connecting: return "connecting";
    case channelState::open: return "open";
    case channelState::closing: return "closing";
    case channelState::closed: return "closed";
  }
  return "unknown";
}

}  // namespace oxae
