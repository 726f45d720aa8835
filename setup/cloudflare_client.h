#pragma once
// Every call the website setup makes to Cloudflare: the authenticated API call with its
// JSON envelope and error mapping, the Realtime TURN key test and the published site's
// health test, plus the two sources of uploaded bytes (the running executable and the
// embedded setup bundle). A fresh client serves one deployment; it keeps no state
// between calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/version.h"
#include "setup/https_client.h"
#include "setup/setup_input.h"

namespace oxae {

// Response body caps.
inline constexpr std::size_t envelopeLimit = 2 * 1024 * 1024;
inline constexpr std::size_t turnAnswerLimit = 16 * 1024;
inline constexpr std::size_t healthAnswerLimit = 8 * 1024;

inline constexpr std::chrono::milliseconds requestLimit{60000};
inline constexpr int healthAttempts = 12;
inline constexpr std::chrono::milliseconds healthPause{1500};
// The desktop-sharing product's version, which a healthy published relay reports.
inline constexpr const char* siteVersion = corvaneVersion;

// Cloudflare refused a call: the HTTP status and the first error code of its envelope
// (0 when it listed none). Travels as an error whose refusedBy is cloudflareService.
inline constexpr std::string_view cloudflareService = "cloudflare";

struct cfAPIError {
  std::int64_t Status = 0;
  std::int64_t Code = 0;

  std::string text() const;
  error toError() const;
};

// The refusal an error carries, when it is one.
std::optional<cfAPIError> asCFAPIError(const error& failure);

// Where a call puts the envelope's `result`: decodes the value (never null) into the
// caller's variable. An empty target means the caller does not want the result.
using resultTarget = std::function<status(const orderedJson& result)>;

// A target decoding into out with the lenient JSON rules (unknown members ignored,
// member names matched without regard to letter case, null leaving a field as it was).
// out must outlive the call. Works for records with a jsonRecord, plain values, vectors,
// maps and orderedJson itself (the raw value).
template <class T>
resultTarget into(T& out) {
  return [&out](const orderedJson& result) { return decodeValue(result, out, jsonMode::lenient); };
}

using selfOperation = std::function<result<std::string>()>;
using readOperation = std::function<result<std::string>(const std::string& path)>;
using healthOperation = std::function<status(const contextPtr& ctx, const std::string& siteURL)>;
// Waits for the time unless ctx ends first; then returns ctx's error.
using pauseOperation = std::function<status(const contextPtr& ctx, std::chrono::milliseconds wait)>;

struct cloudflareClient {
  std::shared_ptr<const httpsClient> http;
  std::string api;  // Cloudflare API base, ".../client/v4", no trailing slash
  std::string rtc;  // Realtime TURN API base, ".../v1", no trailing slash
  selfOperation self;
  readOperation read;
  healthOperation health;

  // One API call. bearer and contentType may be empty: the header is then not sent.
  // Fails with the context's error when ctx ends before the answer is in, with cfAPIError
  // when Cloudflare refuses, and with a user-facing text otherwise.
  status request(const contextPtr& ctx, std::string_view method, const std::string& url, const std::string& bearer,
                 const std::string& contentType, std::string_view body, const resultTarget& target = {}) const;

  // request with body encoded as JSON (none: an empty body) and Content-Type
  // application/json, which is sent on every call, a GET without body included.
  status json(const contextPtr& ctx, std::string_view method, const std::string& url, const std::string& bearer,
              const std::optional<orderedJson>& body, const resultTarget& target = {}) const;

  // Tests the Realtime TURN key of the input (TurnID, TurnToken) by asking for
  // 60-second credentials; no request at all when TurnID is empty.
  status validateTURN(const contextPtr& ctx, const setupInput& input) const;
};

// A client for the configured bases and CA file (currentSettings()).
cloudflareClient newCloudflareClient();
// The same for given settings (cloudflareApiBase, turnApiBase, caFile).
cloudflareClient newCloudflareClient(const settings& config);

// The published-site test: GET siteURL + "/health" until it reports ready, relay
// configured and siteVersion, at most healthAttempts times with pause(healthPause)
// after each failed attempt.
healthOperation siteHealthCheck(std::shared_ptr<const httpsClient> http, pauseOperation pause);
// The real pause: sleeps on ctx.
status pauseFor(const contextPtr& ctx, std::chrono::milliseconds wait);

// The whole file of the running executable.
result<std::string> readOwnExecutable();
// One file of the embedded setup bundle: "setup/worker.mjs", "setup/public/<site path>".
result<std::string> readSetupBundle(const std::string& path);

}  // namespace oxae
