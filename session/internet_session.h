#pragma once
// The sharing session as the bridge sees it: made and filled by the bridge, run in a
// task of its own, reporting back only through its host's update.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "session/sharing_state.h"
#include "session/stream_settings.h"

namespace oxae {

class captureProvider;
class internetSession;

// What a session needs from the bridge that runs it.
class sessionHost {
 public:
  virtual ~sessionHost() = default;
  // Merges changes into the sharing state if session is still the current one.
  virtual void update(const internetSession* session, const stateMap& changes) = 0;
  // Asks the person at the PC whether to admit a viewer; true only for a live "yes".
  virtual bool askApproval(const contextPtr& ctx, const std::string& label) = 0;
};

class internetSession {
 public:
  virtual ~internetSession() = default;

  // Does all the session's work; raises done when it has finished.
  virtual void run() = 0;
  // Sends a signaling message if the signaling connection is open.
  virtual status send(const orderedJson& message) = 0;
  // Closes the signaling connection.
  virtual void closeSocket() = 0;

  // Filled by the bridge before run starts.
  sessionHost* bridge = nullptr;
  contextPtr ctx;
  signalPtr done;
  std::string target;
  std::string key;
  bool allowRelay = false;
  std::shared_ptr<captureProvider> capture;
  streamSettings settings;

  void cancel() {
    if (ctx) ctx->cancel();
  }
};

using sessionPtr = std::shared_ptr<internetSession>;

}  // namespace oxae
