#include "mobile/mobile_manager.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/url.h"
#include "shell/box.h"

namespace oxae {

// The phone engine is not part of this build yet: every start fails with the text the
// user already knows for an engine that is not ready, and the request is logged.
status mobileManager::ensure() {
  std::lock_guard lock(mu_);
  if (auto ended = ctx_->err()) return std::unexpected(*ended);
  return fail("Ombrix belum siap. Coba kembali melalui ikon tray.");
}

void mobileManager::open(const std::string& url) {
  logLine("Ombrix open requested: " + url);
  if (auto ready = ensure(); !ready) {
    if (!ctx_->done()) box(ready.error().text, boxIconError);
    return;
  }
}

void mobileManager::authorize(const linkRequest& request) {
  std::lock_guard lock(authMu_);
  logLine("Ombrix connection requested by " + request.Origin);
  if (auto ready = ensure(); !ready) {
    if (!ctx_->done()) box(ready.error().text, boxIconError);
    return;
  }
}

void mobileManager::stop() { std::lock_guard lock(mu_); }

std::string preferredWebsite(const std::filesystem::path& dir) {
  const std::string fallback = currentSettings().mobileOrigin;
  auto text = readFileLimited(dir / "preferred-origin.json", 4096);
  if (!text) return fallback;
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_string()) return fallback;
  auto origin = parsed->get<std::string>();
  if (!validOrigin(origin)) return fallback;
  auto url = parseURL(origin);
  if (!url || isLoopbackHost(url->host)) return fallback;
  return origin;
}

}  // namespace oxae
