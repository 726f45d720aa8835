// The engine's own routes: its pages and files, health, the desktop link, stop, state,
// diagnostics and settings.

#include <array>
#include <string_view>

#include "base/files.h"
#include "engine/access.h"
#include "engine/engine.h"
#include "engine/engine_log.h"

namespace oxae {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A 16 MiB cap on index.html, which is read whole so the token can be written into it.
constexpr std::size_t pageLimit = 16 << 20;

// Each file is served from the program folder under the same name, without a session token.
constexpr std::array staticFiles{
    "/i18n.js",          "/app.js",           "/desktop.js",          "/install.js",          "/wifi.js",
    "/video-worker.js",  "/audio-worklet.js", "/settings-ui.css",     "/settings-ui.js",      "/brand-theme.css",
    "/qr-pair.css",      "/header.css",       "/developer-logo.jpg",  "/bridge-shortcuts.js", "/ui-dialog.js",
    "/ui-dialog.css",    "/terminal.js",      "/terminal.css",        "/file-sharing.js",     "/file-sharing.css",
    "/version.json",     "/desktop-mirror.js", "/vendor/xterm.js",    "/vendor/xterm.css",    "/vendor/addon-fit.js",
};

constexpr const char* notRunByLauncherText = "Penghubung bukan milik peluncur desktop.";
constexpr const char* outOfRangeText = "Nilai kontrol di luar batas.";
constexpr const char* closeSessionsFirstText = "Tutup sebagian sesi sebelum menurunkan batas jendela.";

// Picks the Content-Type from the extension; anything unlisted is sent as octet-stream.
std::string contentTypeFor(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".jpg")) return "image/jpeg";
  if (path.ends_with(".apk")) return "application/vnd.android.package-archive";
  return "application/octet-stream";
}

routeReply notFound() { return plainReply(404, "404: Not Found"); }

// A file of the program folder, read from disk as it is sent; 404 when it is not there.
routeReply programFile(const fs::path& file, std::string_view name) {
  // When fileSource fails, the request gets 404.
  auto source = fileSource(file);
  if (!source) return notFound();
  routeReply reply{200, contentTypeFor(name), "", {}, {}};
  reply.source = std::move(*source);
  return reply;
}

routeReply pendingReply() { return jsonReply(202, writeJSON(orderedJson{{"pending", true}})); }

}  // namespace

void engine::addCoreRoutes() {
  // Routes given open skip the session-token check in answerFromHead.
  const routeOptions open{.isPublic = true};
  const fs::path folder = config_.programFolder;

  routeRaw(
      "GET", "/",
      [this, folder](const engineRequest&) -> result<routeReply> {
        auto page = readFileLimited(folder / "index.html", pageLimit);
        if (!page) return notFound();
        std::string& body = *page;
        // Each __TOKEN__ becomes the session token, and 9 is the marker's length. The search
        // resumes after the inserted token, so text inside the token is never rescanned.
        for (auto at = body.find("__TOKEN__"); at != std::string::npos; at = body.find("__TOKEN__", at + token_.size())) {
          body.replace(at, 9, token_);
        }
        return routeReply{200, "text/html; charset=utf-8", std::move(body), {}, {}};
      },
      open);
  for (const char* path : staticFiles) {
    // path + 1 drops the leading '/', because joining an absolute path would replace folder
    // instead of extending it.
    fs::path file = folder / fs::path(path + 1);
    routeRaw(
        "GET", path,
        [file, path](const engineRequest&) -> result<routeReply> { return programFile(file, path); }, open);
  }
  routeRaw(
      "GET", "/downloads/Oxa.apk",
      [file = folder / "downloads" / "Oxa.apk"](const engineRequest&) -> result<routeReply> {
        routeReply reply = programFile(file, "Oxa.apk");
        // The download header is added only when the file was found.
        if (reply.status == 200) {
          reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"Oxa.apk\"; filename*=UTF-8''Oxae.apk");
        }
        return reply;
      },
      open);
  // The icon request gets an empty 204 rather than a file.
  routeRaw(
      "GET", "/favicon.ico", [](const engineRequest&) -> result<routeReply> { return routeReply{204, "", "", {}, {}}; },
      open);

  route(
      "GET", "/api/health",
      [this](const engineRequest&) -> result<orderedJson> {
        return orderedJson{{"app", "Ombrix"}, {"version", version_}, {"desktop", desktop()}};
      },
      open);

  routeRaw(
      "POST", "/api/desktop-link",
      [this](const engineRequest& request) -> result<routeReply> {
        // Every refusal answers 202 {"pending": true}, including an engine with no state folder. A
        // wrong state therefore looks the same as a ticket not yet written, and the website keeps
        // waiting.
        if (!config_.stateFolder || !validOrigin(request.origin)) return pendingReply();
        auto body = request.jsonObject();
        if (!body) return pendingReply();
        auto state = body->find("state");
        if (state == body->end() || !state->is_string()) return pendingReply();
        if (!desktopLink(*config_.stateFolder, wallClock).redeem(state->get<std::string>(), request.origin)) {
          return pendingReply();
        }
        // From now on, answerFromHead lets this origin reach the non-public routes with the token
        // returned below.
        allowOrigin(request.origin);
        logInfo("Website diizinkan: " + request.origin);
        return jsonReply(200, writeJSON(orderedJson{{"token", token_}, {"origin", request.origin}}));
      },
      open);

  // Accepted only when desktop() is true; otherwise the refusal text reaches dispatch and goes out
  // as a 400.
  routeRaw("POST", "/api/desktop-stop", [this](const engineRequest&) -> result<routeReply> {
    if (!desktop()) return fail(notRunByLauncherText);
    logInfo("Berhenti atas permintaan peluncur desktop");
    routeReply reply = jsonReply(200, writeJSON(orderedJson{{"stopping", true}}));
    // The answer goes out first; the service ends a moment later.
    reply.afterWrite = [this] { requestStop(200ms); };
    return reply;
  });

  route("GET", "/api/state", [this](const engineRequest&) -> result<orderedJson> {
    std::string phone = serial();
    // An empty serial means no phone, so phoneOnline is not asked.
    bool online = !phone.empty() && phoneOnline(phone);
    return orderedJson{{"online", online},
                       {"serial", phone},
                       {"sessions", openSessions()},
                       {"version", version_},
                       {"maxSessions", maxSessions()},
                       {"adb_found", adbFound()},
                       {"recoverable", recoverableSessions()}};
  });

  route("GET", "/api/diagnostics", [this](const engineRequest&) -> result<orderedJson> {
    orderedJson icons{{"reader", "package-resources-v4"}};
    orderedJson counted = iconDiagnostics();
    // Counted entries are copied in after "reader", so a counted key of the same name replaces it.
    for (auto& [key, value] : counted.items()) icons[key] = value;
    return orderedJson{{"version", version_},
                       {"serial", serial()},
                       {"maxSessions", maxSessions()},
                       {"icons", icons},
                       {"backgroundCleanup", backgroundCleanup()},
                       {"sessions", sessionDiagnostics()}};
  });

  route("POST", "/api/settings", [this](const engineRequest& request) -> result<orderedJson> {
    auto body = request.jsonObject();
    // A body that is not a JSON object is refused with its parse error.
    if (!body) return std::unexpected(body.error());
    auto wanted = body->find("maxSessions");
    if (wanted == body->end() || !wanted->is_number_integer()) return fail(outOfRangeText);
    auto count = wanted->get<long long>();
    // Only a count equal to defaultMaxSessions passes these two tests.
    if (count < defaultMaxSessions || count > defaultMaxSessions) return fail(outOfRangeText);
    // Lowering the limit below the number of open sessions is refused rather than closing any.
    if (openSessions() > static_cast<std::size_t>(count)) return fail(closeSessionsFirstText);
    {
      // Written under mu_, the same lock that maxSessions() reads under.
      mutexLock lock(mu_);
      maxSessions_ = static_cast<int>(count);
    }
    return orderedJson{{"maxSessions", count}};
  });
}

}  // namespace oxae
