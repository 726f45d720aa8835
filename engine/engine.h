#pragma once
// The engine record: one per process. It owns the HTTP service on 127.0.0.1:8766, the
// route table and the access layer every request passes, the session token, the desktop
// link and the admitted websites, the runtime file, the cleanup task and shutdown.
//
// Features join in three ways, all before start():
//   - routes:  e.route("POST", "/api/connect", [&](const engineRequest& r) -> result<orderedJson> {...});
//              e.routeRaw("GET", "/ws/{id}", handler, {.bodyLimit = 65536});
//     A route needs the session token unless its options say isPublic. A failure it
//     returns is a refusal: 400 {"error": text} (an empty text reads "Operasi melewati
//     batas waktu."). Bodies above bodyLimit (default 8192) are answered 413.
//   - seams:   the std::function members below, which the phone, session and icon parts
//              replace with their own (each has a working default for an engine without
//              them).
//   - hooks:   onCleanup (every 2 s) and onShutdown (once, in order of registration).
//
// Shutdown, in this order: the cleanup task stops; the work context ends, so ADB runs of
// requests still in flight end at once; the shutdown hooks run, in order, with a clean-up
// context of their own (bounded, never the ended work context), while the service still
// runs; the service closes; the runtime file goes. Destroying the engine waits for every
// handler still running, so what handlers use (the phone connection, …) must outlive it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/task.h"
#include "base/thread_safety.h"
#include "engine/desktop_link.h"
#include "engine/routes.h"

namespace oxae {

class httpServer;

inline constexpr const char* scrcpyServerVersion = "5.0.1";
inline constexpr const char* scrcpyServerFile = "vendor/scrcpy-server-v5.0.1";
inline constexpr int defaultMaxSessions = 5;
// How long the shutdown hooks may take in all.
inline constexpr std::chrono::seconds shutdownCleanupBound{10};

struct engineConfig {
  std::filesystem::path programFolder;  // version.json, the pages, vendor/
  // Desktop mode (started by the bridge): the folder of runtime.json and the tickets.
  std::optional<std::filesystem::path> stateFolder;
  std::filesystem::path adbPath;  // may not exist
  std::string address = "127.0.0.1";
  std::uint16_t port = 8766;  // 0 picks a free port (tests)
  bool openBrowser = false;   // open the local page 1 s after the service has started
};

// The `version` member of version.json in the program folder.
result<std::string> readReleaseVersion(const std::filesystem::path& programFolder);

class engine {
 public:
  // Reads the release version and makes the session token; serves nothing yet.
  static result<std::unique_ptr<engine>> create(engineConfig config);
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Route registration (see the top of this file).
  void route(std::string method, std::string pattern, jsonHandler handler, routeOptions options = {});
  void routeRaw(std::string method, std::string pattern, replyHandler handler, routeOptions options = {});

  // Binds the address, writes the runtime file (desktop mode) before anything can connect,
  // then serves, starts the cleanup task and, when configured, the browser opening.
  status start();
  std::uint16_t port() const;

  // Asks for shutdown after delay (the stop route waits 0.2 s so its answer goes out);
  // an earlier deadline wins. wait() returns once the deadline has come.
  void requestStop(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void wait();
  bool stopRequested() const;
  // Stops the cleanup task, runs the shutdown hooks, closes the service and removes the
  // runtime file when it is still ours. Later calls do nothing.
  void shutdown();

  // The access layer and the route behind it, for one request.
  routeReply serve(const httpRequest& request);

  const std::string& token() const { return token_; }
  const std::string& version() const { return version_; }
  const engineConfig& config() const { return config_; }
  bool desktop() const { return config_.stateFolder.has_value(); }
  bool adbFound() const;

  // The connected phone's serial (phoneSerial), empty without one.
  std::string serial() const { return phoneSerial(); }
  int maxSessions() const;
  bool originAllowed(const std::string& origin) const;
  void allowOrigin(const std::string& origin);

  void onCleanup(std::function<void()> hook);
  // The hook gets the clean-up context: ADB calls made at shutdown watch it.
  void onShutdown(std::function<void(const contextPtr& cleanup)> hook);

  // Ends when shutdown begins: the context of work done for requests (ADB runs).
  const contextPtr& workContext() const { return work_; }

  // Seams. Defaults: no phone, no sessions, no icons.
  std::function<std::string()> phoneSerial;
  std::function<bool(const std::string& serial)> phoneOnline;
  std::function<std::size_t()> openSessions;
  std::function<orderedJson()> recoverableSessions;  // array of session descriptions
  std::function<orderedJson()> sessionDiagnostics;   // array, one object per session
  std::function<orderedJson()> iconDiagnostics;      // {"cached", "errors", "apkFallbacks"}
  std::function<orderedJson()> backgroundCleanup;    // array of cleanup records
  std::function<void(const std::string& url)> openBrowser;
  // Tickets' clock: seconds since 1970-01-01 UTC.
  desktopLink::wallClock wallClock;
  // Writes runtime.json (writeRuntimeFile when unset by tests).
  std::function<status(const std::filesystem::path& stateFolder, long pid, const std::string& token,
                       const std::string& version)>
      writeRuntime;

 private:
  explicit engine(engineConfig config);
  void addCoreRoutes();
  // The access layer's answer from the request's head alone (refusals, preflights, unknown
  // paths); none when the request goes on to its route.
  std::optional<routeReply> answerFromHead(const httpRequest& head) const;
  // The largest body the request's route takes.
  std::size_t bodyLimit(const httpRequest& head) const;
  routeReply dispatch(const httpRequest& request, const std::string& origin, bool external);
  void runCleanup();

  engineConfig config_;
  std::string version_;
  std::string token_;
  routeTable routes_;

  mutable mutex mu_;
  int maxSessions_ GUARDED_BY(mu_) = defaultMaxSessions;
  std::set<std::string> allowedOrigins_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> cleanupHooks_ GUARDED_BY(mu_);
  std::vector<std::function<void(const contextPtr&)>> shutdownHooks_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool shutDown_ GUARDED_BY(mu_) = false;

  mutable mutex stopMu_;
  conditionVariable stopChanged_;
  std::optional<std::chrono::steady_clock::time_point> stopAt_ GUARDED_BY(stopMu_);

  const contextPtr work_ = context::withCancel(context::background());
  // Destroyed before the routes: its end waits for the handlers still running.
  std::unique_ptr<httpServer> server_;
  task serving_;
  task cleanup_;
  task browser_;
};

}  // namespace oxae
