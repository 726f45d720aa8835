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
  if (!text) return fail("Metadata rilis Ombrix tidak terbaca: " + text.error().text);
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return fail("Metadata rilis Ombrix tidak valid: " + file.string());
  auto version = parsed->find("version");
  if (version == parsed->end() || !version->is_string() || version->get<std::string>().empty()) {
    return fail("Metadata rilis Ombrix tidak valid: " + file.string());
  }
  return version->get<std::string>();
}

engine::engine(engineConfig config) : config_(std::move(config)) {
  phoneSerial = [] { return std::string(); };
  phoneOnline = [](const std::string&) { return false; };
  openSessions = [] { return std::size_t{0}; };
  recoverableSessions = [] { return orderedJson::array(); };
  sessionDiagnostics = [] { return orderedJson::array(); };
  iconDiagnostics = [] { return orderedJson{{"cached", 0}, {"errors", orderedJson::object()}, {"apkFallbacks", 0}}; };
  backgroundCleanup = [] { return orderedJson::array(); };
  openBrowser = openInBrowser;
}

result<std::unique_ptr<engine>> engine::create(engineConfig config) {
  auto version = readReleaseVersion(config.programFolder);
  if (!version) return std::unexpected(version.error());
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
    if (started_ || shutDown_) return fail("engine already started");
    started_ = true;
  }
  httpLimits limits;
  // Until the server asks per route, it reads up to the largest limit and the access
  // layer answers 413 above the route's own.
  limits.bodyBytes = routes_.largestBodyLimit();
  auto listening = httpServer::listen(config_.address, config_.port, limits);
  if (!listening) return std::unexpected(listening.error());
  server_ = std::move(*listening);
  serving_ = task("engine-http", [this](const contextPtr&) {
    auto failure = server_->serve([this](const httpRequest& request) { return serve(request); });
    if (failure) {
      logError("Layanan HTTP berhenti: " + failure->text);
      requestStop();
    }
  });

  if (config_.stateFolder) {
    if (auto written = writeRuntimeFile(*config_.stateFolder, currentProcessId(), token_, version_); !written) {
      logError("runtime.json tidak dapat ditulis: " + written.error().text);
    }
  }
  cleanup_ = task("engine-cleanup", [this](const contextPtr& ctx) {
    while (!ctx->waitFor(cleanupEvery)) runCleanup();
  });
  if (config_.openBrowser) {
    browser_ = task("engine-browser", [this](const contextPtr& ctx) {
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
    if (!stopAt_ || at < *stopAt_) stopAt_ = at;
  }
  stopChanged_.notify_all();
}

void engine::wait() {
  mutexLock lock(stopMu_);
  for (;;) {
    if (!stopAt_) {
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
  std::vector<std::function<void()>> hooks;
  {
    mutexLock lock(mu_);
    if (shutDown_) return;
    shutDown_ = true;
    hooks = shutdownHooks_;
  }
  (void)browser_.stop();
  (void)cleanup_.stop();
  // Features close their sessions first, while the service still runs, so WebSockets
  // end with a close of their own rather than a cut connection.
  for (auto& hook : hooks) hook();
  if (server_) server_->close();
  (void)serving_.stop();
  if (config_.stateFolder) removeRuntimeFile(*config_.stateFolder, currentProcessId());
  requestStop();
}

void engine::runCleanup() {
  std::vector<std::function<void()>> hooks;
  {
    mutexLock lock(mu_);
    hooks = cleanupHooks_;
  }
  for (auto& hook : hooks) hook();
}

bool engine::adbFound() const {
  std::error_code ec;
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

void engine::onShutdown(std::function<void()> hook) {
  mutexLock lock(mu_);
  shutdownHooks_.push_back(std::move(hook));
}

routeReply engine::serve(const httpRequest& request) {
  auto reply = [&]() -> routeReply {
    auto host = request.header("Host");
    if (!host || !acceptedHost(*host)) return plainReply(403, hostRefusedText);

    std::string origin = request.header("Origin").value_or("");
    bool external = !origin.empty() && !localOrigin(origin);
    if (external && (!httpsOrigin(origin) || (request.path != "/api/desktop-link" && !originAllowed(origin)))) {
      return plainReply(403, websiteRefusedText);
    }

    routeReply answer;
    if (request.method == "OPTIONS") {
      answer = routeReply{204, "", "", {}, {}};
    } else if (!routes_.isPublic(request.path) && !sameSecret(suppliedToken(request), token_)) {
      answer = errorReply(403, staleSessionText);
      if (external) {
        answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
        answer.headers.emplace_back("Vary", "Origin");
      }
      return answer;
    } else {
      answer = dispatch(request, origin, external);
    }
    // Past the origin check, an external request is an admitted website or one asking
    // for the desktop link.
    if (external) addCorsHeaders(answer, origin);
    return answer;
  }();
  addSecurityHeaders(reply);
  return reply;
}

routeReply engine::dispatch(const httpRequest& request, const std::string& origin, bool external) {
  auto found = routes_.find(request.method, request.path);
  if (!found.entry) return found.otherMethod ? plainReply(405, "405: Method Not Allowed") : plainReply(404, "404: Not Found");
  if (bodyOverLimit(request, found.entry->options.bodyLimit)) return plainReply(413, "413: Request Entity Too Large");

  engineRequest call{request, origin, external, std::move(found.params)};
  result<routeReply> answer = fail("");
  try {
    answer = found.entry->handler(call);
  } catch (const std::exception& failure) {
    logError(request.path + ": " + failure.what());
    return plainReply(500, "500: Internal Server Error");
  }
  if (answer) return std::move(*answer);
  const std::string& text = answer.error().text;
  logWarning(request.path + ": " + (text.empty() ? "timeout" : "refusal"));
  return errorReply(400, text.empty() ? timedOutText : text);
}

}  // namespace oxae
