/*
 * Reads the program's settings from environment variables, checks each one, and keeps one shared
 * copy for the process. variable supplies the fallback for unset variables, and httpsSetting and
 * domainSetting check each value's shape and name the variable in any refusal. readSettings stops
 * at the first refused variable. currentSettings reads the settings on first use when none were
 * loaded, and replaceSettings swaps the shared copy under settingsMu.
 */
#include "base/settings.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/url.h"

namespace oxae {
namespace {

// An empty variable counts as unset, so NAME= also gets the fallback.
std::string variable(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return value;
}

// An https URL with a host; when origin is set, nothing but an optional "/" as path.
result<std::string> httpsSetting(const char* name, const char* fallback, bool origin) {
  std::string value = variable(name, fallback);
  if (value.ends_with('/')) value.pop_back();
  auto parsed = parseURL(value);
  bool ok = parsed && parsed->scheme == "https" && parsed->hasAuthority && !parsed->host.empty() &&
            !parsed->hasUser && !parsed->hasQuery && !parsed->hasFragment;
  if (ok && origin) ok = parsed->rawPath.empty();
  if (!ok) {
    return fail(std::string(name) + " must be an https " + (origin ? "origin" : "address") + ", not \"" + value + "\"");
  }
  return value;
}

// A DNS name: dot-separated labels of letters, digits and "-", none empty. The site
// address is built by putting labels in front of it.
result<std::string> domainSetting(const char* name, const char* fallback) {
  std::string value = variable(name, fallback);
  bool ok = !value.empty() && value.size() <= 253;
  // label counts the characters since the last dot. "a..b" leaves it at 0 when a dot is met, and a
  // trailing dot leaves it at 0 at the end, so both fail.
  std::size_t label = 0;
  for (char c : value) {
    if (c == '.') {
      ok = ok && label > 0;
      label = 0;
      continue;
    }
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    ++label;
  }
  ok = ok && label > 0;
  if (!ok) return fail(std::string(name) + " must be a domain name, not \"" + value + "\"");
  return value;
}

std::mutex settingsMu;
std::shared_ptr<const settings> loaded;

}  // namespace

result<settings> readSettings() {
  settings out;
  // Each setting returns at its first refusal, so a later variable's error shows only once the
  // earlier ones pass.
  auto mirror = httpsSetting("CORVANE_MIRROR_ORIGIN", "https://corvane.oxae.id", true);
  if (!mirror) return std::unexpected(mirror.error());
  auto mobile = httpsSetting("OMBRIX_SITE_ORIGIN", "https://ombrix.oxae.id", true);
  if (!mobile) return std::unexpected(mobile.error());
  auto api = httpsSetting("CLOUDFLARE_API_BASE", "https://api.cloudflare.com/client/v4", false);
  if (!api) return std::unexpected(api.error());
  auto turn = httpsSetting("CLOUDFLARE_TURN_API_BASE", "https://rtc.live.cloudflare.com/v1", false);
  if (!turn) return std::unexpected(turn.error());
  out.mirrorOrigin = *mirror;
  out.mobileOrigin = *mobile;
  out.cloudflareApiBase = *api;
  out.turnApiBase = *turn;
  auto workers = domainSetting("CLOUDFLARE_WORKERS_DOMAIN", "workers.dev");
  if (!workers) return std::unexpected(workers.error());
  out.workersDomain = *workers;
  out.caFile = variable("OXAE_CA_FILE", "");
  return out;
}

status loadSettings() {
  auto read = readSettings();
  if (!read) return std::unexpected(read.error());
  replaceSettings(*read);
  return {};
}

const settings& currentSettings() {
  std::lock_guard lock(settingsMu);
  if (!loaded) {
    auto read = readSettings();
    // A read that fails here drops its error and leaves every field empty; loadSettings is where
    // the error reaches the caller.
    loaded = std::make_shared<const settings>(read ? *read : settings{});
  }
  return *loaded;
}

void replaceSettings(const settings& next) {
  std::lock_guard lock(settingsMu);
  // Old values stay alive: a caller may still hold a reference to them.
  static std::vector<std::shared_ptr<const settings>> retired;
  if (loaded) retired.push_back(loaded);
  loaded = std::make_shared<const settings>(next);
}

}  // namespace oxae
