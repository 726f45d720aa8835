#pragma once
// The bridge record: where the subsystems meet. It owns the sharing state, starts and
// stops the one sharing session, and carries the process-wide seams.

#include <chrono>
#include <deque>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/thread_safety.h"
#include "base/version.h"
#include "host/hosted_access.h"
#include "host/launch.h"
#include "host/profile.h"
#include "setup/setup_input.h"
#include "session/internet_session.h"

namespace oxae {

class captureProvider;
class cloudflareClient;
class peerConnection;
struct rtcConfiguration;

// A bounded queue of launch requests: the producer never waits.
class launchQueue {
 public:
  explicit launchQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue is full.
  bool tryPush(launchRequest request);
  // Waits for the next request or the quit signal; none once quit is raised.
  std::optional<launchRequest> next(signal& quit);

 private:
  mutex mu_;
  conditionVariable cv_;
  std::deque<launchRequest> items_ GUARDED_BY(mu_);
  std::size_t capacity_;
};

inline constexpr const char* localHost = "127.0.0.1:8876";
#ifdef _WIN32
inline constexpr bool isWindowsBuild = true;
#else
inline constexpr bool isWindowsBuild = false;
#endif

class bridge : public sessionHost {
 public:
  // Website approvals watch quit and a running session refers back to this record:
  // both end before any member goes.
  // A running website setup writes the profile through this record: it ends first too.
  ~bridge() override {
    hosted.stop();
    stop();
    stopSetup();
  }

  using approveFn = std::function<bool(const contextPtr&, const std::string&)>;
  using providerFn = std::function<std::shared_ptr<captureProvider>()>;
  using sessionFn = std::function<sessionPtr()>;

  launchQueue launches{8};
  hostedAccess hosted;

  mutex profileMu;
  pcProfile profile GUARDED_BY(profileMu);
  std::string profileDir GUARDED_BY(profileMu);

  mutex deployMu;
  bool deployRunning GUARDED_BY(deployMu) = false;
  std::map<std::string, orderedJson> deployStatus GUARDED_BY(deployMu);
  std::function<void()> deployCancel GUARDED_BY(deployMu);
  signalPtr deployDone GUARDED_BY(deployMu);
  std::function<std::shared_ptr<cloudflareClient>()> deployFactory;
  // How long one website setup may take, the site test included (a seam for tests).
  std::chrono::steady_clock::duration deployLimit = std::chrono::minutes(8);
  std::function<result<std::shared_ptr<peerConnection>>(const rtcConfiguration&)> peerFactory;

  // Taken in this order: operation, then one of mu, deployMu.
  mutex operation ACQUIRED_BEFORE(mu, deployMu);
  mutex mu;
  sessionPtr session GUARDED_BY(mu);
  stateMap state GUARDED_BY(mu);
  // The task running the current session's run; stopped under operation once the
  // session is done, so nothing of it outlives a stop.
  task sessionTask GUARDED_BY(operation);
  // The website setup's task; replaced under operation once the previous one is done.
  task deployTask GUARDED_BY(operation);

  std::string token;
  std::string host;
  signal quit;
  approveFn approve;
  providerFn provider;
  // Makes the session object; the sharing session's constructor in the product.
  sessionFn newSession;
  bool windows = true;
  // This executable is the Windows build, the one a website setup publishes as the
  // site's download (the test host may pretend to be it).
  bool windowsBuild = isWindowsBuild;

  // start, in its order of checks; each refusal leaves everything as it was.
  status start(const std::string& server, const std::string& key, const std::string& mode) EXCLUDES(operation);
  // Ends the current session, if any, and resets the state.
  void stopCurrent() REQUIRES(operation);
  void stop() EXCLUDES(operation);
  // Raises the quit signal once.
  void exit() { quit.raise(); }

  // The website setup. beginSetup validates, claims the one deployment slot and starts
  // the task; an error means nothing was started.
  status beginSetup(const setupInput& input) EXCLUDES(operation, mu, deployMu);
  // {"running", and once a setup began "state", "message", with "ready" also "server"}.
  orderedJson setupState() EXCLUDES(deployMu);
  void setupProgress(const std::string& message) EXCLUDES(deployMu);
  // Cancels the running setup, if any, without waiting.
  void cancelSetup() EXCLUDES(deployMu);
  // Cancels the running setup, if any, and waits until its task has ended.
  void stopSetup() EXCLUDES(operation, deployMu);

  orderedJson snapshot();
  pcProfile currentProfile();

  void update(const internetSession* session, const stateMap& changes) override;
  bool askApproval(const contextPtr& ctx, const std::string& label) override;
};

// A new bridge with its token, quit signal and stopped state. The caller fills the
// platform seams (approvals, capture, sessions). A random source that cannot make the
// token ends the process with status 1 and a line on standard error and in the log.
std::unique_ptr<bridge> newBridge();

orderedJson stateToJSON(const stateMap& state);

}  // namespace oxae
