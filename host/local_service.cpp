/*
 * Answers every HTTP request of the local bridge. serveHTTP passes each request through route,
 * which tries the hosted-site routes first and then checks Host and Origin. After that, route
 * hands off phone-engine links, the health route, the session-token API and the fixed static
 * files, and serveHTTP adds security headers to whatever reply comes back. The helpers at the end
 * build the JSON and plain-text replies that the routes here and the hosted-site code return.
 */
#include "host/local_service.h"

#include <array>
#include <filesystem>

#include "host/bridge.h"
#include "host/hosted_access.h"
#include "host/launch.h"
#include "host/pairing.h"
#include "host/profile.h"

namespace oxae {
namespace {

struct startRequest {
  std::string Server;
  std::string ServerKey;
  std::string Mode;
};

struct mobileLinkRequest {
  std::string URI;
};

}  // namespace

template <>
struct jsonRecord<startRequest> {
  static constexpr auto fields = std::make_tuple(jsonField("server", &startRequest::Server),
                                                 jsonField("serverKey", &startRequest::ServerKey),
                                                 jsonField("mode", &startRequest::Mode));
};

template <>
struct jsonRecord<mobileLinkRequest> {
  static constexpr auto fields = std::make_tuple(jsonField("uri", &mobileLinkRequest::URI));
};

namespace {

constexpr const char* notFound = "404 page not found";
constexpr const char* hostOriginRefused = "Host/Origin ditolak";
constexpr const char* reloadPage = "Muat ulang halaman Corvane";

struct staticFile {
  std::string_view name;
  std::string_view contentType;
};

// Only these names are served; any other path gets 404 before the asset store is asked.
constexpr std::array<staticFile, 7> staticFiles{{
    {"index.html", "text/html; charset=utf-8"},
    {"app.js", "text/javascript; charset=utf-8"},
    {"share-ui.js", "text/javascript; charset=utf-8"},
    {"styles.css", "text/css; charset=utf-8"},
    {"logo.svg", "image/svg+xml"},
    {"developer-logo.jpg", "image/jpeg"},
    {"licenses.txt", "text/plain; charset=utf-8"},
}};

void addSecurityHeaders(routeReply& reply) {
  headerList security{
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
       "object-src 'none'; frame-ancestors 'none'; base-uri 'none'"},
  };
  // A header the route set itself wins over the default of the same name, compared without case;
  // the remaining defaults go in front.
  for (auto& [name, value] : reply.headers) {
    std::erase_if(security, [&](const auto& h) { return equalFoldASCII(h.first, name); });
  }
  reply.headers.insert(reply.headers.begin(), security.begin(), security.end());
}

// Compares in time that does not depend on where the two differ.
bool tokenMatches(const std::optional<std::string>& given, const std::string& token) {
  // A missing header or one of a different length fails at once; otherwise every byte is compared
  // before deciding.
  if (!given || given->size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>((*given)[i] ^ token[i]);
  }
  return difference == 0;
}

routeReply mobileHandoff(bridge& owner, const httpRequest& request) {
  // Only a native POST carrying JSON is taken, since a browser would send Origin or
  // Sec-Fetch-Site.
  if (request.method != "POST" || request.hasHeader("Origin") || request.hasHeader("Sec-Fetch-Site") ||
      request.header("Content-Type") != "application/json") {
    return plainError(403, "Native handoff only");
  }
  mobileLinkRequest body;
  if (!decodeBody(request, body)) return plainError(400, "Invalid handoff");
  auto launch = parseLaunch({body.URI});
  // The uri must parse as a launch of the mobile kind, so a corvane: link is refused here.
  if (!launch || launch->module != "mobile") return plainError(400, "Invalid Ombrix link");
  // No launch is queued while the program is closing, and a full queue gives 429; the later start
  // shows its own text for any status but 202.
  if (owner.quit.raised()) return plainError(503, "Closing");
  if (!owner.launches.tryPush(std::move(*launch))) return plainError(429, "Busy");
  return writeResponse(202, json{{"accepted", true}});
}

routeReply apiRoute(bridge& owner, const httpRequest& request) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (get && path == "/api/pairing-qr") return pairingQRReply(owner);
  if (get && path == "/api/about") {
    std::string dir;
    {
      // profileDir is copied under profileMu so the lock is not held while the reply is built.
      mutexLock lock(owner.profileMu);
      dir = owner.profileDir;
    }
    // The log sits beside the profile folder: a profile in /home/u/.config/p gives
    // /home/u/.config/Oxa-bridge/bridge.log.
    auto log = std::filesystem::path(dir).parent_path() / "Oxa-bridge" / "bridge.log";
    // websiteSetup: whether this build can publish the website (it ships itself as the download).
    return writeResponse(200, json{{"version", corvaneVersion}, {"logPath", log.string()}, {"websiteSetup", owner.windowsBuild}});
  }
  if (get && path == "/api/state") return writeResponse(200, owner.snapshot());
  if (get && path == "/api/profile") return profileStateReply(owner);
  if (post && path == "/api/profile") {
    // A body the server cut short is over the limit: hand on one that says so.
    return profileImportReply(owner, request.bodyTooLarge ? std::string(bodyLimit + 1, ' ') : request.body);
  }
  if (get && path == "/api/profile/export") return profileExportReply(owner);
  if (get && path == "/api/cloudflare/status") return writeResponse(200, owner.setupState());
  if (post && path == "/api/cloudflare/start") {
    setupInput body;
    if (auto decoded = decodeBody(request, body); !decoded) return errorResponse(400, decoded.error().text);
    if (auto begun = owner.beginSetup(body); !begun) return errorResponse(400, begun.error().text);
    return writeResponse(202, owner.setupState());
  }
  if (post && path == "/api/cloudflare/cancel") {
    owner.cancelSetup();
    return writeResponse(200, owner.setupState());
  }
  if (post && path == "/api/start") {
    startRequest body;
    if (auto decoded = decodeBody(request, body); !decoded) return errorResponse(400, decoded.error().text);
    if (auto started = owner.start(body.Server, body.ServerKey, body.Mode); !started) {
      return errorResponse(400, started.error().text);
    }
    return writeResponse(200, owner.snapshot());
  }
  if (post && path == "/api/stop") {
    owner.stop();
    return writeResponse(200, owner.snapshot());
  }
  if (post && path == "/api/exit") {
    auto reply = writeResponse(200, json{{"stopping", true}});
    // exit runs only after the reply is written, so the caller still gets its answer.
    reply.afterWrite = [&owner] { owner.exit(); };
    return reply;
  }
  return plainError(404, notFound);
}

routeReply staticRoute(bridge& owner, const httpRequest& request) {
  std::string_view name = request.path;
  // The leading slash is removed, and the bare root serves index.html.
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  auto file = std::ranges::find_if(staticFiles, [&](const staticFile& f) { return f.name == name; });
  if (file == staticFiles.end()) return plainError(404, notFound);
  auto bytes = localAsset(file->name);
  if (!bytes) return plainError(404, notFound);
  routeReply reply;
  reply.status = 200;
  reply.contentType = std::string(file->contentType);
  reply.body = std::string(*bytes);
  if (file->name == "index.html") {
    // The search resumes after the inserted token, so a token that contains the placeholder is not
    // replaced again; 9 is the length of __TOKEN__.
    for (auto at = reply.body.find("__TOKEN__"); at != std::string::npos; at = reply.body.find("__TOKEN__", at + owner.token.size())) {
      reply.body.replace(at, 9, owner.token);
    }
  }
  return reply;
}

routeReply route(bridge& owner, const httpRequest& request) {
  // Hosted-site paths get their full reply there, under their own checks, and never reach the
  // local Host, Origin and session checks.
  if (auto hosted = hostedHTTP(owner, request)) return std::move(*hosted);
  std::string host = request.header("Host").value_or("");
  if (!hostAccepted(owner, host)) return plainError(403, hostOriginRefused);
  if (auto origin = request.header("Origin"); origin && *origin != "http://" + host) {
    return plainError(403, hostOriginRefused);
  }
  // The handoff and health routes come before the session check, because a later start of the
  // program has no session token.
  if (request.path == "/internal/mobile-link") return mobileHandoff(owner, request);
  if (request.method == "GET" && request.path == "/api/health") {
    return writeResponse(200, json{{"app", "Corvane"}, {"version", corvaneVersion}, {"desktop", owner.windows},
                                   {"bridgeVersion", bridgeVersion}});
  }
  if (request.path.starts_with("/api/")) {
    // Every other /api/ route needs X-Session to equal the token written into index.html.
    if (!tokenMatches(request.header("X-Session"), owner.token)) return errorResponse(403, reloadPage);
    return apiRoute(owner, request);
  }
  if (request.method == "GET") return staticRoute(owner, request);
  return plainError(404, notFound);
}

}  // namespace

bool hostAccepted(const bridge& owner, const std::string& host) {
  if (host == owner.host) return true;
  std::string local = owner.host;
  if (auto at = local.find("127.0.0.1"); at != std::string::npos) local.replace(at, 9, "localhost");
  return host == local;
}

routeReply serveHTTP(bridge& owner, const httpRequest& request) {
  routeReply reply = route(owner, request);
  // Applied to every reply, hosted-site ones included.
  addSecurityHeaders(reply);
  return reply;
}

routeReply writeResponse(int status, const orderedJson& value) {
  // Every JSON reply ends with a newline.
  return routeReply{status, "application/json", writeJSON(value) + "\n", {}, {}};
}

routeReply writeResponse(int status, const json& value) {
  return routeReply{status, "application/json", writeJSON(value) + "\n", {}, {}};
}

routeReply errorResponse(int status, const std::string& text) { return writeResponse(status, json{{"error", text}}); }

routeReply plainError(int status, const std::string& text) {
  // The nosniff header set here takes the place of the default one that serveHTTP adds later.
  return routeReply{status, "text/plain; charset=utf-8", text + "\n", {{"X-Content-Type-Options", "nosniff"}}, {}};
}

}  // namespace oxae
