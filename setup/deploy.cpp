/*
 * Checks setup input and publishes the relay Worker to a Cloudflare account, returning the profile
 * that points at it. deploy keeps a fixed order. It looks up the account's Workers subdomain,
 * inspects any existing service of that name and tests the TURN key. It then persists a pending
 * profile, builds and uploads the site assets, uploads the Worker with scriptMetadata and enables
 * it on the subdomain. Last, it probes the site's health and persists the profile again with Ready
 * set. Progress messages mark the stages, and the first failure ends the run with its error.
 * deploy does not call validate itself.
 */
#include "setup/deploy.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random.h"
#include "setup/site_bundle.h"

namespace oxae {
namespace {

constexpr const char* consentText = "Centang persetujuan menerbitkan website pada akun ini";
constexpr const char* accountOrNameText = "Account ID atau nama Worker tidak valid";
constexpr const char* apiTokenText = "Isi API token Cloudflare yang valid";
constexpr const char* turnPairText = "Isi TURN Key ID dan token TURN bersama-sama";
constexpr const char* turnInvalidText = "Kredensial TURN tidak valid";
constexpr const char* takenText = "Nama Worker sudah dipakai layanan lain atau versi yang tidak dikenal. Pilih nama baru";
constexpr const char* foreignProfileText =
    "Impor profil PC website lama sebelum memperbarui, atau gunakan nama Worker baru";
constexpr const char* firstTurnText = "Isi TURN Key ID dan API token TURN untuk penyiapan pertama";
constexpr const char* workerMissingText = "Worker tidak lengkap dalam EXE";
constexpr const char* unverifiableText = "Website tidak dapat diperiksa";
// Cloudflare's answer to the subdomain lookup of an account that has none.
constexpr std::int64_t subdomainNotFoundCode = 10007;

constexpr const char* checkingAccount = "Memeriksa akun dan alamat website…";
constexpr const char* checkingTurn = "Memvalidasi kredensial TURN…";
constexpr const char* building = "Menyiapkan website, APK, dan EXE…";
constexpr const char* uploading = "Mengunggah halaman dan unduhan aplikasi…";
constexpr const char* publishing = "Menerbitkan Worker dan layanan pairing…";
constexpr const char* verifying = "Memeriksa website yang diterbitkan…";

struct subdomainAnswer {
  std::string subdomain;
};

struct namedHandler {
  std::string name;
};

// Field names mirror the API's snake_case members. An existing service counts as this relay only
// when named_handlers lists hubClass and migration_tag equals hubMigrationTag.
struct serviceScript {
  std::string migration_tag;
  std::vector<namedHandler> named_handlers;
};

struct serviceEnvironment {
  serviceScript script;
};

struct serviceAnswer {
  serviceEnvironment default_environment;
};

}  // namespace

template <>
struct jsonRecord<subdomainAnswer> {
  static constexpr auto fields = std::make_tuple(jsonField("subdomain", &subdomainAnswer::subdomain));
};
template <>
struct jsonRecord<namedHandler> {
  static constexpr auto fields = std::make_tuple(jsonField("name", &namedHandler::name));
};
template <>
struct jsonRecord<serviceScript> {
  static constexpr auto fields = std::make_tuple(jsonField("migration_tag", &serviceScript::migration_tag),
                                                 jsonField("named_handlers", &serviceScript::named_handlers));
};
template <>
struct jsonRecord<serviceEnvironment> {
  static constexpr auto fields = std::make_tuple(jsonField("script", &serviceEnvironment::script));
};
template <>
struct jsonRecord<serviceAnswer> {
  static constexpr auto fields = std::make_tuple(jsonField("default_environment", &serviceAnswer::default_environment));
};

namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The ID must be exactly 32 hex digits of either case; 31 or 33 characters, or a 'g', fail.
bool accountIDShape(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!hexDigit(c)) return false;
  }
  return true;
}

// A letter, then 2 to 62 of lower-case letters, digits and "-".
bool workerNameShape(std::string_view name) {
  // Example: "pc1" passes. "1pc" and "Pc-desk" fail on the first character, and "ab" fails on its
  // length.
  if (name.size() < 3 || name.size() > 63 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name.substr(1)) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

// A lower-case letter or digit, then up to 62 of those and "-".
bool subdomainShape(std::string_view name) {
  // Unlike a Worker name, a digit may lead and one character is enough, so "7" passes; an empty
  // subdomain fails.
  if (name.empty() || name.size() > 63 || !lowerOrDigit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

std::string withoutTrailingSlash(std::string text) {
  if (text.ends_with('/')) text.pop_back();
  return text;
}

// A step that does no network work of its own still stops once the context has ended.
status live(const contextPtr& ctx) {
  if (auto ended = ctx->err()) return std::unexpected(*ended);
  return {};
}

}  // namespace

status validate(const setupInput& input) {
  // The checks run in this order and the first failure wins; the consent flag comes before any
  // field shape.
  if (!input.Publish) return fail(consentText);
  if (!accountIDShape(input.AccountID) || !workerNameShape(input.WorkerName)) return fail(accountOrNameText);
  // The token must be 20 to 512 characters, bounds included. A CR or LF anywhere rejects it, since
  // it is sent in the Authorization header.
  if (input.APIToken.size() < 20 || input.APIToken.size() > 512 || hasLineBreak(input.APIToken)) {
    return fail(apiTokenText);
  }
  // Both TURN values or neither: an ID with an empty token fails here, before the length checks.
  if (input.TurnID.empty() != input.TurnToken.empty()) return fail(turnPairText);
  if (input.TurnID.size() > 200 || input.TurnToken.size() > 512 || hasLineBreak(input.TurnID) ||
      hasLineBreak(input.TurnToken)) {
    return fail(turnInvalidText);
  }
  return {};
}

std::string siteAddress(const std::string& workerName, const std::string& subdomain, const std::string& workersDomain) {
  return "https://" + workerName + "." + subdomain + "." + workersDomain;
}

json scriptMetadata(const std::string& serverKey, const std::string& assetsJWT, const setupInput& input,
                    bool newWorker) {
  // json keeps object members sorted; lists keep their order.
  json bindings = json::array();
  // HUB, ASSETS and SERVER_KEY are always bound, so an upload without TURN credentials sends three
  // bindings and one with them sends five.
  bindings.push_back({{"class_name", hubClass}, {"name", "HUB"}, {"type", "durable_object_namespace"}});
  bindings.push_back({{"name", "ASSETS"}, {"type", "assets"}});
  bindings.push_back({{"name", "SERVER_KEY"}, {"text", serverKey}, {"type", "secret_text"}});
  if (!input.TurnID.empty()) {
    bindings.push_back({{"name", "TURN_KEY_ID"}, {"text", input.TurnID}, {"type", "secret_text"}});
    bindings.push_back({{"name", "TURN_KEY_API_TOKEN"}, {"text", input.TurnToken}, {"type", "secret_text"}});
  }
  json metadata = json::object();
  metadata["assets"] = {
      {"config", {{"html_handling", "auto-trailing-slash"}, {"not_found_handling", "none"}, {"run_worker_first", true}}},
      {"jwt", assetsJWT}};
  metadata["bindings"] = std::move(bindings);
  metadata["compatibility_date"] = compatibilityDate;
  // Cloudflare keeps the secrets this upload does not name: an update without TURN
  // credentials leaves the earlier ones in place.
  metadata["keep_bindings"] = json::array({"secret_text"});
  metadata["main_module"] = "worker.mjs";
  // Only a new Worker gets the migration that creates hubClass. deploy requires an existing
  // service to carry hubMigrationTag already, so an update never repeats it.
  if (newWorker) {
    metadata["migrations"] = {{"new_tag", hubMigrationTag},
                              {"steps", json::array({{{"new_sqlite_classes", json::array({hubClass})}}})}};
  }
  metadata["observability"] = {{"enabled", false}};
  return metadata;
}

result<pcProfile> deploy(const cloudflareClient& client, const contextPtr& ctx, const persistOperation& persist,
                         const progressOperation& progress, const setupInput& input, const pcProfile& current) {
  // report does nothing when no progress callback was given.
  auto report = [&](const char* message) {
    if (progress) progress(message);
  };
  const std::string account = client.api + "/accounts/" + input.AccountID;
  const std::string script = account + "/workers/scripts/" + input.WorkerName;
  const std::string& workersDomain = currentSettings().workersDomain;

  report(checkingAccount);
  const std::string noSubdomainText =
      "Aktifkan subdomain " + workersDomain + " pada dashboard Workers Cloudflare terlebih dahulu";
  subdomainAnswer subdomain;
  // This first call also exercises the token and account. Any refusal other than the
  // missing-subdomain code is returned as the cfAPIError itself.
  if (auto got = client.json(ctx, "GET", account + "/workers/subdomain", input.APIToken, std::nullopt, into(subdomain));
      !got) {
    // An account that has not chosen its subdomain yet gets "not found", not an empty one.
    auto refusal = asCFAPIError(got.error());
    if (refusal && refusal->Code == subdomainNotFoundCode) return fail(noSubdomainText);
    return std::unexpected(got.error());
  }
  // A subdomain that decodes empty or malformed is treated like a missing one, since it could not
  // form a valid host.
  if (!subdomainShape(subdomain.subdomain)) return fail(noSubdomainText);
  const std::string site = siteAddress(input.WorkerName, subdomain.subdomain, workersDomain);

  serviceAnswer service;
  bool exists = true;
  if (auto got = client.json(ctx, "GET", account + "/workers/services/" + input.WorkerName, input.APIToken,
                             std::nullopt, into(service));
      !got) {
    auto refusal = asCFAPIError(got.error());
    // A refusal with HTTP 404 or code 10090 means no such service. Any other failure, a transport
    // error included, ends the run.
    if (!refusal || (refusal->Status != 404 && refusal->Code != 10090)) return std::unexpected(got.error());
    exists = false;
  }

  // The current profile belongs to this site: its key is the one the relay holds.
  const bool profileForSite = current.valid() && withoutTrailingSlash(current.Server) == site;
  if (exists) {
    const auto& handlers = service.default_environment.script.named_handlers;
    bool hub = false;
    for (const auto& handler : handlers) hub = hub || handler.name == hubClass;
    // A service without the hub handler, or with another migration tag, is not overwritten: the
    // run stops before anything is uploaded.
    if (!hub || service.default_environment.script.migration_tag != hubMigrationTag) return fail(takenText);
    // Updating an existing relay needs the profile for this site, with a matching or unrecorded
    // account; otherwise the key that relay holds is not at hand.
    if (!profileForSite || !(current.AccountID.empty() || current.AccountID == input.AccountID)) {
      return fail(foreignProfileText);
    }
  }
  // From here on, an existing Worker implies profileForSite, and a new one has a TurnID.
  if (!exists && input.TurnID.empty()) return fail(firstTurnText);

  report(checkingTurn);
  if (auto checked = client.validateTURN(ctx, input); !checked) return std::unexpected(checked.error());

  // A token is drawn on every run, even when the stored key is reused below; a failure to draw one
  // stops the run.
  auto drawn = randomToken();
  if (!drawn) return std::unexpected(drawn.error());
  pcProfile profile;
  profile.Kind = profileKind;
  profile.Version = 1;
  profile.WorkerName = input.WorkerName;
  profile.Server = site;
  profile.ServerKey = profileForSite ? current.ServerKey : *drawn;
  profile.AccountID = input.AccountID;
  // A new Worker starts not ready. An update keeps the stored flag, which belongs to this site
  // since profileForSite holds.
  profile.Ready = exists && current.Ready;
  // This is checked before the first write, so an ended run stores nothing.
  if (auto alive = live(ctx); !alive) return std::unexpected(alive.error());
  // A new site is recorded as pending before anything is uploaded, so a failed run can
  // be resumed with the same name and key.
  if (auto stored = persist(profile); !stored) return std::unexpected(stored.error());

  std::string jwt;
  {
    report(building);
    // The bundle is built first. Its upload returns the JWT that scriptMetadata places under
    // assets.jwt.
    auto bundle = assets(client, currentSettings().mirrorOrigin);
    if (!bundle) return std::unexpected(bundle.error());
    if (auto alive = live(ctx); !alive) return std::unexpected(alive.error());
    report(uploading);
    auto uploaded = uploadAssets(client, ctx, *bundle, input);
    if (!uploaded) return std::unexpected(uploaded.error());
    jwt = std::move(*uploaded);
  }

  // A client without a read function and any read failure both give workerMissingText, dropping
  // the read's own error.
  auto module = client.read ? client.read("setup/worker.mjs") : fail(workerMissingText);
  if (!module) return fail(workerMissingText);
  auto writer = multipartWriter::create();
  if (!writer) return std::unexpected(writer.error());
  // The metadata part goes first, then the module, whose part name matches main_module.
  const std::string metadata = writeJSON(scriptMetadata(profile.ServerKey, jwt, input, !exists));
  if (auto added = multipartPart(*writer, "metadata", "", "application/json", metadata); !added) {
    return std::unexpected(added.error());
  }
  if (auto added = multipartPart(*writer, "worker.mjs", "worker.mjs", "application/javascript+module", *module);
      !added) {
    return std::unexpected(added.error());
  }
  const std::string contentType = writer->contentType();
  const std::string body = writer->close();

  report(publishing);
  if (auto put = client.request(ctx, "PUT", script, input.APIToken, contentType, body); !put) {
    return std::unexpected(put.error());
  }
  orderedJson enable = orderedJson::object();
  enable["enabled"] = true;
  // This enables the Worker on the account subdomain, where site points, with previews off.
  enable["previews_enabled"] = false;
  if (auto enabled = client.json(ctx, "POST", script + "/subdomain", input.APIToken, enable); !enabled) {
    return std::unexpected(enabled.error());
  }

  report(verifying);
  // A client without a health probe cannot verify the site, so the run fails rather than mark it
  // ready.
  if (!client.health) return fail(unverifiableText);
  if (auto healthy = client.health(ctx, site); !healthy) return std::unexpected(healthy.error());

  // Ready is set and stored only after the probe passes. After any earlier failure, the pending
  // profile written above stays.
  profile.Ready = true;
  if (auto stored = persist(profile); !stored) return std::unexpected(stored.error());
  return profile;
}

}  // namespace oxae
