/*
 * Owns the engine's HTTP service: create reads the release version, makes the session token and
 * registers the core routes. start binds the port and writes runtime.json, then starts the HTTP,
 * cleanup and optional browser tasks. Each request head passes answerFromHead (Host, Origin,
 * token, unknown route) before its body is read, and serve repeats that check before dispatch runs
 * the handler. requestStop records the earliest stop time that wait sleeps on, and shutdown, which
 * acts only once, stops the tasks, runs the feature hooks, closes the server and removes
 * runtime.json.
 */
#include "engine/engine.h"

#include <exception>
#include <system_error>

#include "base/files.h"
#include "base/http_server.h"
#include "base/random.h"
#include "engine/access.h"
#include "engine/engine_log.h"
#include "engine/platform.h"
#include "engine/runtime_file.h"

namespace oxae {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t versionFileLimit = 65536;
constexpr auto cleanupEvery = 2s;
constexpr auto browserDelay = 1s;

}  // namespace

result<std::string> readReleaseVersion(const fs::path& programFolder) {
  fs::path file = programFolder / "version.json";
  auto text = readFileLimited(file, versionFileLimit);
  // Any read failure stops create before an engine is made, and the error text is kept.
  if (!text) return fail("Metadata rilis Ombrix tidak terbaca: " + text.error().text);
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return fail("Metadata rilis Ombrix tidak valid: " + file.string());
  auto version = parsed->find("version");
  // An empty version string counts as invalid.
  if (version == parsed->end() || !version->is_string() || version->get<std::string>().empty()) {
    return fail("Metadata rilis Ombrix tidak valid: " + file.string());
  }
  return version->get<std::string>();
}

engine::engine(engineConfig config) : config_(std::move(config)) {
  // These defaults (no phone, no sessions, empty lists) let the routes answer before features
  // install their own functions.
  phoneSerial = [] { return std::string(); };
  phoneOnline = [](const std::string&) { return false; };
  openSessions = [] { return std::size_t{0}; };
  recoverableSessions = [] { return orderedJson::array(); };
  sessionDiagnostics = [] { return orderedJson::array(); };
  iconDiagnostics = [] { return orderedJson{{"cached", 0}, {"errors", orderedJson::object()}, {"apkFallbacks", 0}}; };
  backgroundCleanup = [] { return orderedJson::array(); };
  openBrowser = openInBrowser;
  writeRuntime = writeRuntimeFile;
}

result<std::unique_ptr<engine>> engine::create(engineConfig config) {
  auto version = readReleaseVersion(config.programFolder);
  if (!version) return std::unexpected(version.error());
  // The token is made before the engine, so a failure here leaves nothing to shut down.
  auto token = randomURLToken(32);
  if (!token) return std::unexpected(token.error());
  std::unique_ptr<engine> made(new engine(std::move(config)));
  made->version_ = std::move(*version);
  made->token_ = std::move(*token);
  made->addCoreRoutes();
  return made;
}

engine::~engine() { shutdown(); }

void engine::route(std::string method, std::string pattern, jsonHandler handler, routeOptions options) {
  // Wraps a JSON handler: a value becomes a 200 JSON reply, and an error passes on for dispatch to
  // answer as a 400.
  routes_.add(
      std::move(method), std::move(pattern),
      [handler = std::move(handler)](const engineRequest& request) -> result<routeReply> {
        auto value = handler(request);
        if (!value) return std::unexpected(value.error());
        return jsonReply(200, writeJSON(*value));
      },
      options);
}

void engine::routeRaw(std::string method, std::string pattern, replyHandler handler, routeOptions options) {
  routes_.add(std::move(method), std::move(pattern), std::move(handler), options);
}

status engine::start() {
  {
    mutexLock lock(mu_);
    // A second start, or a start after shutdown, is refused.
    if (started_ || shutDown_) return fail("engine already started");
    started_ = true;
  }
  httpLimits limits;
  // Host, Origin and token are checked from the head, and the route's body limit decided,
  // before a byte of the body is read.
  limits.answerFromHead = [this](const httpRequest& head) { return answerFromHead(head); };
  limits.bodyLimitFor = [this](const httpRequest& head) { return bodyLimit(head); };
  limits.ownAnswerHeaders = securityHeaders();
  // The port is ours from here, but nothing can connect yet: the bridge reads runtime.json
  // as soon as health answers, so the file is there before the first connection.
  auto bound = httpServer::bind(config_.address, config_.port, limits);
  if (!bound) return std::unexpected(bound.error());
  server_ = std::move(*bound);
  if (config_.stateFolder) {
    // A failed write is only logged, and the service runs without runtime.json.
    if (auto written = writeRuntime(*config_.stateFolder, currentProcessId(), token_, version_); !written) {
      logError("runtime.json tidak dapat ditulis: " + written.error().text);
    }
  }
  if (auto listening = server_->startListening(); !listening) {
    // The file written above is removed when listening fails, so runtime.json never points at a
    // service that is not listening.
    if (config_.stateFolder) removeRuntimeFile(*config_.stateFolder, currentProcessId());
    return std::unexpected(listening.error());
  }
  serving_ = task("engine-http", [this](const contextPtr&) {
    auto failure = server_->serve([this](const httpRequest& request) { return serve(request); });
    // When serve returns a failure, the engine asks to stop itself.
    if (failure) {
      logError("Layanan HTTP berhenti: " + failure->text);
      requestStop();
    }
  });

  // Runs runCleanup every 2 s until the task's context ends.
  cleanup_ = task("engine-cleanup", [this](const contextPtr& ctx) {
    while (!ctx->waitFor(cleanupEvery)) runCleanup();
  });
  if (config_.openBrowser) {
    browser_ = task("engine-browser", [this](const contextPtr& ctx) {
      // After 1 s, unless the task is stopped first, the local page opens.
      if (!ctx->waitFor(browserDelay)) openBrowser("http://127.0.0.1:8766");
    });
  }
  return {};
}

std::uint16_t engine::port() const { return server_ ? server_->port() : 0; }

void engine::requestStop(std::chrono::milliseconds delay) {
  auto at = std::chrono::steady_clock::now() + delay;
  {
    mutexLock lock(stopMu_);
    // The earliest stop wins: a 200 ms request followed by a 0 ms one stops at the earlier time,
    // and the reverse order keeps the earlier time too.
    if (!stopAt_ || at < *stopAt_) stopAt_ = at;
  }
  stopChanged_.notify_all();
}

void engine::wait() {
  mutexLock lock(stopMu_);
  for (;;) {
    if (!stopAt_) {
      // With no stop set, this sleeps until requestStop notifies. Each wake rechecks, since the
      // stop time may have moved earlier or the wake may be spurious.
      stopChanged_.wait(lock);
      continue;
    }
    auto at = *stopAt_;
    if (std::chrono::steady_clock::now() >= at) return;
    stopChanged_.wait_until(lock, at);
  }
}

bool engine::stopRequested() const {
  mutexLock lock(stopMu_);
  return stopAt_.has_value();
}

void engine::shutdown() {
  std::vector<std::function<void(const contextPtr&)>> hooks;
  {
    mutexLock lock(mu_);
    // Only the first call proceeds, so the destructor's call after an explicit shutdown returns
    // here.
    if (shutDown_) return;
    shutDown_ = true;
    // The hooks are copied so they run without holding mu_.
    hooks = shutdownHooks_;
  }
  (void)browser_.stop();
  (void)cleanup_.stop();
  // Requests still in flight give up their ADB runs (an app list may take 50 s) ...
  work_->cancel();
  // ... while clean-up runs ADB with a context of its own. Features close their sessions
  // first, while the service still runs, so WebSockets end with a close of their own
  // rather than a cut connection.
  const contextPtr cleanup = context::withTimeout(context::background(), shutdownCleanupBound);
  // Every hook gets the same time-bounded context, which is cancelled after the last hook returns.
  for (auto& hook : hooks) hook(cleanup);
  cleanup->cancel();
  if (server_) server_->close();
  (void)serving_.stop();
  if (config_.stateFolder) removeRuntimeFile(*config_.stateFolder, currentProcessId());
  // Sets a stop time so that a thread in wait is woken.
  requestStop();
}

void engine::runCleanup() {
  std::vector<std::function<void()>> hooks;
  {
    mutexLock lock(mu_);
    hooks = cleanupHooks_;
  }
  // The hooks run without mu_ held, so a hook can call methods that take it.
  for (auto& hook : hooks) hook();
}

bool engine::adbFound() const {
  std::error_code ec;
  // Checked each time it is asked, since adbPath may name a file that is not there.
  return !config_.adbPath.empty() && fs::is_regular_file(config_.adbPath, ec);
}

int engine::maxSessions() const {
  mutexLock lock(mu_);
  return maxSessions_;
}

bool engine::originAllowed(const std::string& origin) const {
  mutexLock lock(mu_);
  return allowedOrigins_.contains(origin);
}

void engine::allowOrigin(const std::string& origin) {
  mutexLock lock(mu_);
  allowedOrigins_.insert(origin);
}

void engine::onCleanup(std::function<void()> hook) {
  mutexLock lock(mu_);
  cleanupHooks_.push_back(std::move(hook));
}

void engine::onShutdown(std::function<void(const contextPtr&)> hook) {
  mutexLock lock(mu_);
  shutdownHooks_.push_back(std::move(hook));
}

std::optional<routeReply> engine::answerFromHead(const httpRequest& head) const {
  auto refused = [](routeReply reply) {
    addSecurityHeaders(reply);
    return reply;
  };
  auto host = head.header("Host");
  // Host is checked first: a missing or unlisted Host gets 403 before anything else is looked at.
  if (!host || !acceptedHost(*host)) return refused(plainReply(403, hostRefusedText));

  // Any Origin but the two local ones is a website's, an empty one too.
  const auto origin = head.header("Origin");
  // Requests from a local origin, or with no Origin at all, are not external.
  const bool external = origin && !localOrigin(*origin);
  // A website must use https and already be admitted. Only /api/desktop-link is open to any https
  // origin, since that route is where admission happens.
  if (external && (!httpsOrigin(*origin) || (head.path != "/api/desktop-link" && !originAllowed(*origin)))) {
    return refused(plainReply(403, websiteRefusedText));
  }

  std::optional<routeReply> answer;
  if (head.method == "OPTIONS") {
    // The preflight is answered here without a token, since browsers send no custom headers on
    // OPTIONS.
    answer = routeReply{204, "", "", {}, {}};
  } else if (!routes_.isPublic(head.path) && !sameSecret(suppliedToken(head), token_)) {
    routeReply stale = errorReply(403, staleSessionText);
    // The allow-origin header lets an external page's script read the stale-session error.
    if (external) {
      stale.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      stale.headers.emplace_back("Vary", "Origin");
    }
    return refused(std::move(stale));
  } else if (!routes_.find(head.method, head.path).entry) {
    // Every path or method without a route, as for an unknown path.
    answer = plainReply(404, "404: Not Found");
  }
  // nullopt lets the request go on: its body is read and serve runs.
  if (!answer) return std::nullopt;
  // Past the origin check, an external request is an admitted website or one asking
  // for the desktop link.
  if (external) addCorsHeaders(*answer, *origin);
  return refused(std::move(*answer));
}

std::size_t engine::bodyLimit(const httpRequest& head) const {
  auto found = routes_.find(head.method, head.path);
  // Unknown routes fall back to defaultBodyLimit, although answerFromHead already answers them
  // with 404.
  return found.entry ? found.entry->options.bodyLimit : defaultBodyLimit;
}

routeReply engine::serve(const httpRequest& request) {
  // The server has already asked this of the head; asking again keeps serve whole for
  // any caller.
  if (auto early = answerFromHead(request)) return std::move(*early);
  const std::string origin = request.header("Origin").value_or("");
  const bool external = !origin.empty() && !localOrigin(origin);
  routeReply reply = dispatch(request, origin, external);
  if (external) addCorsHeaders(reply, origin);
  addSecurityHeaders(reply);
  return reply;
}

routeReply engine::dispatch(const httpRequest& request, const std::string& origin, bool external) {
  auto found = routes_.find(request.method, request.path);
  if (!found.entry) return plainReply(404, "404: Not Found");
  // The request is refused with 413 when the body was flagged too large or is longer than the
  // route's limit.
  if (request.bodyTooLarge || request.body.size() > found.entry->options.bodyLimit) {
    return plainReply(413, "413: Request Entity Too Large");
  }

  engineRequest call{request, origin, external, std::move(found.params)};
  // answer needs a starting value; the handler's result replaces it.
  result<routeReply> answer = fail("");
  try {
    answer = found.entry->handler(call);
  } catch (const std::exception& failure) {
    logError(request.path + ": " + failure.what());
    // A thrown exception is logged with its path and answered with a 500 that leaves out its
    // message.
    return plainReply(500, "500: Internal Server Error");
  }
  if (answer) return std::move(*answer);
  const std::string& text = answer.error().text;
  // An empty error text stands for a timeout: it is logged as such and answered with timedOutText.
  // Any other text goes back as a 400 {"error": text}.
  logWarning(request.path + ": " + (text.empty() ? "timeout" : "refusal"));
  return errorReply(400, text.empty() ? timedOutText : text);
}

}  // namespace oxae
