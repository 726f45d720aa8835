#pragma once
// A sharing session for host tests that need one running but never look inside it.

#include "base/json.h"
#include "session/internet_session.h"

namespace oxae::testing {

// Runs until it is stopped; sends nothing anywhere.
class idleSession : public internetSession {
 public:
  void run() override {
    ctx->wait();
    done->raise();
  }
  status send(const orderedJson&) override { return {}; }
  void closeSocket() override {}
};

}  // namespace oxae::testing
