/*
 * Reports an unreachable relay to the bridge, marks the session stopped and raises done; send
 * always fails.
 */
#include "session/unavailable_session.h"

namespace oxae {

void unavailableSession::run() {
  // Once ctx has ended the error is skipped, so a cancelled session reports only the stopped
  // state.
  if (bridge && !ctx->done()) {
    bridge->update(this, {{"error", std::string("Server tidak dapat dijangkau. Periksa alamat dan internet.")}});
  }
  if (bridge) {
    bridge->update(this, {{"active", false},
                          {"state", std::string("stopped")},
                          {"route", std::string("none")},
                          {"id", std::string()},
                          {"code", std::string()}});
  }
  // Raised even without a bridge, so waiters on done are released.
  done->raise();
}

status unavailableSession::send(const orderedJson&) { return fail("signaling connection is not open"); }

}  // namespace oxae
