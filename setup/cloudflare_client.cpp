/*
 * Implements the Cloudflare calls. request sends one API call and maps transport failures,
 * refusals and undecodable envelopes to errors, and json wraps it for JSON bodies. validateTURN
 * asks the TURN API for short-lived credentials. Refusals travel as errors tagged with
 * cloudflareService, so asCFAPIError can recover their status and code. siteHealthCheck wraps a
 * pause function into a retrying probe, and newCloudflareClient wires one HTTPS client into both
 * the calls and the probe.
 */
#include "setup/cloudflare_client.h"

#include <algorithm>
#include <vector>

namespace oxae {

// The embedded setup bundle (generated at build time).
std::optional<std::string_view> setupAsset(std::string_view name);

namespace {

constexpr const char* unbuildableText = "Permintaan Cloudflare tidak dapat dibuat";
constexpr const char* unreachableText = "Cloudflare tidak dapat dijangkau. Periksa internet";
constexpr const char* unreadableText = "Respons Cloudflare tidak dapat dibaca";
constexpr const char* changedText = "Format respons Cloudflare berubah";
constexpr const char* turnIDText = "TURN Key ID tidak valid";
constexpr const char* turnUnreachableText = "Validasi TURN tidak dapat dihubungi";
constexpr const char* turnRefusedText =
    "TURN Key ID/API token ditolak. Gunakan kredensial Realtime TURN, bukan token deploy Workers";
constexpr const char* unverifiedText =
    "Website sudah dikirim, tetapi verifikasi belum selesai. Jalankan penyiapan lagi dengan nama yang sama";

struct envelopeError {
  std::int64_t code = 0;
};

// Only success, result and errors are read. A body that decodes to JSON null leaves success false,
// which request treats as a refusal.
struct envelope {
  bool success = false;
  std::optional<orderedJson> result;  // absent when missing or null
  std::vector<envelopeError> errors;
};

// Only username is mapped; validateTURN checks just that the list is non-empty.
struct iceServer {
  std::string username;
};

struct turnAnswer {
  std::optional<std::vector<iceServer>> iceServers;
};

struct healthAnswer {
  bool ready = false;
  bool relayConfigured = false;
  std::string version;
};

}  // namespace

template <>
struct jsonRecord<envelopeError> {
  static constexpr auto fields = std::make_tuple(jsonField("code", &envelopeError::code));
};
template <>
struct jsonRecord<envelope> {
  static constexpr auto fields = std::make_tuple(jsonField("success", &envelope::success),
                                                 jsonField("result", &envelope::result),
                                                 jsonField("errors", &envelope::errors));
};
template <>
struct jsonRecord<iceServer> {
  static constexpr auto fields = std::make_tuple(jsonField("username", &iceServer::username));
};
template <>
struct jsonRecord<turnAnswer> {
  static constexpr auto fields = std::make_tuple(jsonField("iceServers", &turnAnswer::iceServers));
};
template <>
struct jsonRecord<healthAnswer> {
  static constexpr auto fields = std::make_tuple(jsonField("ready", &healthAnswer::ready),
                                                 jsonField("relayConfigured", &healthAnswer::relayConfigured),
                                                 jsonField("version", &healthAnswer::version));
};

namespace {

// The first JSON value of body decoded into out; what follows the value is ignored.
template <class T>
status decodeLeading(std::string_view body, T& out) {
  // Parsing stops after the first complete value, so trailing bytes never fail the decode. A
  // leading null counts as success and leaves out at its defaults.
  auto parsed = parseLeadingJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return {};
  return decodeValue(*parsed, out, jsonMode::lenient);
}

bool isTurnKeyID(const std::string& id) {
  // Only ASCII letters, digits, '_' and '-' pass, and the empty string fails. The ID is placed
  // into the request path, so "ab/c" must fail on its slash.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::string cfAPIError::text() const {
  return "Cloudflare menolak permintaan (HTTP " + std::to_string(Status) + ", kode " + std::to_string(Code) +
         "). Periksa Account ID, izin token Workers, dan kuota akun";
}

error cfAPIError::toError() const {
  error out(text(), static_cast<int>(Status), Code);
  // asCFAPIError recognises a refusal by this tag alone.
  out.refusedBy = cloudflareService;
  return out;
}

std::optional<cfAPIError> asCFAPIError(const error& failure) {
  if (failure.refusedBy != cloudflareService) return std::nullopt;
  return cfAPIError{failure.status, failure.code};
}

status cloudflareClient::request(const contextPtr& ctx, std::string_view method, const std::string& url,
                                 const std::string& bearer, const std::string& contentType, std::string_view body,
                                 const resultTarget& target) const {
  headerList headers;
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
  auto sent = http->send(ctx, method, url, headers, body, envelopeLimit);
  if (!sent) {
    // The checks run in this order. A request that could not be built is reported as such even if
    // ctx has ended. Otherwise an ended ctx wins over the unreachable text, so a cancel is not
    // shown as a network fault.
    if (sent.error().why == httpsFailure::kind::unbuildable) return fail(unbuildableText);
    if (auto ended = ctx->err()) return std::unexpected(*ended);
    return fail(unreachableText);
  }
  // A body cut short because the caller gave up is the caller's cancellation, not a
  // damaged answer.
  if (!sent->complete) {
    // A short body with ctx still live goes on to decoding, and a broken envelope then fails as
    // unreadable.
    if (auto ended = ctx->err()) return std::unexpected(*ended);
  }

  envelope answer;
  if (!decodeLeading(sent->body, answer)) return fail(unreadableText);
  // Both an HTTP status in 200–299 and success true are needed. A 200 with success false, or a 4xx
  // with success true, is a refusal.
  const bool accepted = sent->status >= 200 && sent->status <= 299 && answer.success;
  if (!accepted) {
    // Example: errors [{"code":10000},{"code":7003}] gives Code 10000; an empty or missing list
    // gives 0.
    const std::int64_t code = answer.errors.empty() ? 0 : answer.errors.front().code;
    return std::unexpected(cfAPIError{sent->status, code}.toError());
  }
  // The target runs only when the caller gave one and result was present and not null. A target
  // that fails to decode is reported as a changed response format.
  if (target && answer.result) {
    if (!target(*answer.result)) return fail(changedText);
  }
  return {};
}

status cloudflareClient::json(const contextPtr& ctx, std::string_view method, const std::string& url,
                              const std::string& bearer, const std::optional<orderedJson>& body,
                              const resultTarget& target) const {
  // An absent body encodes to the empty string, yet request still gets the JSON Content-Type.
  const std::string encoded = body ? writeJSON(*body) : std::string();
  return request(ctx, method, url, bearer, "application/json", encoded, target);
}

status cloudflareClient::validateTURN(const contextPtr& ctx, const setupInput& input) const {
  // With no TURN key there is nothing to test; deploy separately demands a key for a new Worker.
  if (input.TurnID.empty()) return {};
  if (!isTurnKeyID(input.TurnID)) return fail(turnIDText);
  const headerList headers{{"Authorization", "Bearer " + input.TurnToken}, {"Content-Type", "application/json"}};
  auto sent = http->send(ctx, "POST", rtc + "/turn/keys/" + input.TurnID + "/credentials/generate-ice-servers",
                         headers, R"({"ttl":60})", turnAnswerLimit);
  if (!sent) return fail(turnUnreachableText);
  // Only 201 counts as issued. Any other status, 200 included, is reported as refused credentials,
  // and any send failure as unreachable.
  if (sent->status != 201) return fail(turnRefusedText);
  // The credentials themselves are not kept: the test is only whether they were issued.
  turnAnswer answer;
  // A 201 whose body does not decode, or that has no iceServers or an empty list, still counts as
  // refused.
  if (!decodeLeading(sent->body, answer) || !answer.iceServers || answer.iceServers->empty()) {
    return fail(turnRefusedText);
  }
  return {};
}

status pauseFor(const contextPtr& ctx, std::chrono::milliseconds wait) {
  // A true result from waitFor means the context ended during the wait. Its error is returned, or
  // a cancel error when it carries none.
  if (ctx->waitFor(wait)) return std::unexpected(ctx->err().value_or(error(canceledText)));
  return {};
}

healthOperation siteHealthCheck(std::shared_ptr<const httpsClient> http, pauseOperation pause) {
  return [http = std::move(http), pause = std::move(pause)](const contextPtr& ctx, const std::string& siteURL) -> status {
    // A send failure and an unhealthy answer both lead to a pause and then the next attempt.
    for (int attempt = 0; attempt < healthAttempts; ++attempt) {
      auto sent = http->send(ctx, "GET", siteURL + "/health", {}, {}, healthAnswerLimit);
      if (sent) {
        // An answer that does not decode leaves what it did not reach false or empty.
        healthAnswer answer;
        (void)decodeLeading(sent->body, answer);
        // Example: a 200 reporting ready and relayConfigured but another version counts as a
        // failed attempt.
        if (sent->status == 200 && answer.ready && answer.relayConfigured && answer.version == siteVersion) return {};
      }
      // The pause also follows the last attempt, so the probe spends up to 12 × 1500 ms = 18 s in
      // pauses before failing. An ended ctx stops it at once with the error of ctx.
      if (auto waited = pause(ctx, healthPause); !waited) return waited;
    }
    return fail(unverifiedText);
  };
}

result<std::string> readSetupBundle(const std::string& path) {
  auto bytes = setupAsset(path);
  if (!bytes) return fail("Berkas penyiapan " + path + " tidak ada di dalam EXE");
  return std::string(*bytes);
}

cloudflareClient newCloudflareClient(const settings& config) {
  // One HTTPS client, with the 60-second requestLimit and the configured CA file, is shared by the
  // API calls, the TURN test and the health probe.
  auto http = std::make_shared<const httpsClient>(httpsClient::options{requestLimit, config.caFile});
  cloudflareClient client;
  client.http = http;
  client.api = config.cloudflareApiBase;
  client.rtc = config.turnApiBase;
  client.self = readOwnExecutable;
  client.read = readSetupBundle;
  client.health = siteHealthCheck(http, pauseFor);
  return client;
}

cloudflareClient newCloudflareClient() { return newCloudflareClient(currentSettings()); }

}  // namespace oxae
