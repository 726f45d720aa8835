#pragma once
// A session that cannot reach any relay: it reports the first-connection failure and
// ends. Used until a signaling client is built into the bridge.

#include "session/internet_session.h"

namespace oxae {

class unavailableSession final : public internetSession {
 public:
  void run() override;
  status send(const orderedJson& message) override;
  void closeSocket() override {}
};

}  // namespace oxae
