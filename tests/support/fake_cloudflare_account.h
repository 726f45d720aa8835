#pragma once
// A Cloudflare account for tests of the website setup: a scripted HTTPS server that
// answers the deployment's calls from a small state, and a client pointed at it whose
// embedded files, own image and site test are stand-ins. Header-only; link
// oxae_test_https and setup.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/signal.h"
#include "setup/cloudflare_client.h"
#include "tests/support/https_test_server.h"

namespace oxae::testing {

inline constexpr const char* fakeAccountID = "0123456789abcdef0123456789ABCDEF";
inline constexpr const char* fakeAPIToken = "cf-token-0123456789abcdef";
inline constexpr const char* fakeWorkerScript = "export class CorvaneHub {}\nexport default {};\n";

inline std::string envelope(const std::string& result) {
  return R"({"success":true,"errors":[],"messages":[],"result":)" + result + "}";
}
inline std::string refusal(int code) {
  return R"({"success":false,"errors":[{"code":)" + std::to_string(code) + R"(,"message":"no"}],"result":null})";
}

class fakeAccount {
 public:
  struct state {
    // Empty: the account has not chosen one, and the lookup answers "not found" (10007).
    std::string subdomain = "acct";
    // When set, the lookup's answer instead.
    int subdomainStatus = 0;
    std::string subdomainBody;
    // The service lookup's answer; by default the Worker does not exist.
    int serviceStatus = 404;
    std::string serviceBody = refusal(10007);
    int turnStatus = 201;
    // The upload session never answers.
    bool stallUploadSession = false;
    bool uploadsNeeded = true;
    bool workerScriptPresent = true;
    std::size_t apkSize = 4000;
  };

  fakeAccount() {
    server_.setScript([this](const recordedRequest& request) { return answer(request); });
  }

  // The Worker exists with these class handlers and migration tag.
  void workerExists(const std::vector<std::string>& handlers, const std::string& tag) {
    orderedJson named = orderedJson::array();
    for (const auto& name : handlers) named.push_back({{"name", name}, {"handlers", {"class"}}});
    orderedJson result = {{"id", "w"},
                          {"default_environment",
                           {{"environment", "production"},
                            {"script", {{"id", "w"}, {"migration_tag", tag}, {"named_handlers", named}}}}}};
    set([&](state& s) {
      s.serviceStatus = 200;
      s.serviceBody = envelope(writeJSON(result));
    });
  }

  template <class Fn>
  void set(Fn change) {
    std::lock_guard lock(mu_);
    change(state_);
  }

  // The client of one deployment, pointed at this account.
  cloudflareClient client() {
    settings config;
    config.cloudflareApiBase = server_.origin() + "/client/v4";
    config.turnApiBase = server_.origin() + "/v1";
    config.caFile = server_.caFile();
    cloudflareClient made = newCloudflareClient(config);
    made.read = [this](const std::string& path) -> result<std::string> {
      if (path == "setup/worker.mjs") {
        std::lock_guard lock(mu_);
        if (!state_.workerScriptPresent) return fail("missing");
        return std::string(fakeWorkerScript);
      }
      if (path == "setup/Oxa.apk") {
        std::lock_guard lock(mu_);
        return std::string(state_.apkSize, 'A');
      }
      if (path == "setup/public/index.html") {
        return std::string(R"(<meta name="corvane-mirror-origin" content="https://corvane.oxae.id">)");
      }
      if (path.starts_with("setup/public/")) return "body of " + path;
      return fail("missing");
    };
    made.self = []() -> result<std::string> { return std::string(5000, 'M'); };
    made.health = [this](const contextPtr& ctx, const std::string& site) -> status {
      {
        std::lock_guard lock(mu_);
        healthChecked_.push_back(site);
        healthContext_ = ctx;
      }
      healthReached.raise();
      if (holdHealth) {
        // Until the test lets it pass or the deployment ends.
        auto hook = ctx->onCancel([this] { releaseHealth.raise(); });
        releaseHealth.wait();
        ctx->forget(hook);
        if (auto ended = ctx->err()) return std::unexpected(*ended);
      }
      return {};
    };
    return made;
  }

  std::vector<recordedRequest> requests() const { return server_.requests(); }

  // "METHOD path-after-the-account-or-API-base" for each call, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string account = "/client/v4/accounts/" + std::string(fakeAccountID);
    for (const auto& request : server_.requests()) {
      std::string target = request.target;
      if (target.starts_with(account)) target = target.substr(account.size());
      out.push_back(request.method + " " + target);
    }
    return out;
  }

  std::vector<std::string> healthChecked() const {
    std::lock_guard lock(mu_);
    return healthChecked_;
  }
  contextPtr healthContext() const {
    std::lock_guard lock(mu_);
    return healthContext_;
  }

  // With holdHealth the site test waits for releaseHealth (or the deployment's end).
  std::atomic<bool> holdHealth = false;
  signal healthReached;
  signal releaseHealth;

 private:
  scriptedReply answer(const recordedRequest& request) {
    state s;
    {
      std::lock_guard lock(mu_);
      s = state_;
    }
    const std::string& t = request.target;
    if (t.ends_with("/workers/subdomain")) {
      if (s.subdomainStatus != 0) return {s.subdomainStatus, {}, s.subdomainBody, false};
      if (s.subdomain.empty()) return {404, {}, refusal(10007), false};
      return {200, {}, envelope(writeJSON(orderedJson{{"subdomain", s.subdomain}})), false};
    }
    if (t.find("/workers/services/") != std::string::npos) return {s.serviceStatus, {}, s.serviceBody, false};
    if (t.starts_with("/v1/turn/keys/")) {
      return {s.turnStatus, {}, R"({"iceServers":[{"urls":["turn:turn.test:3478"],"username":"u"}]})", false};
    }
    if (t.ends_with("/assets-upload-session")) {
      if (s.stallUploadSession) return {200, {}, "", true};
      // Every listed file is asked for, in one batch.
      orderedJson bucket = orderedJson::array();
      auto manifest = parseJSON(request.body);
      if (manifest && manifest->contains("manifest")) {
        for (const auto& [path, entry] : (*manifest)["manifest"].items()) {
          // Cloudflare's static hosting takes no file above 25 MiB.
          if (entry.value("size", std::uint64_t{0}) > 25u * 1024 * 1024) return {413, {}, refusal(10413), false};
          const std::string hash = entry.value("hash", "");
          if (s.uploadsNeeded && std::find(bucket.begin(), bucket.end(), hash) == bucket.end()) bucket.push_back(hash);
        }
      }
      orderedJson buckets = orderedJson::array();
      if (!bucket.empty()) buckets.push_back(bucket);
      return {200, {}, envelope(writeJSON(orderedJson{{"jwt", "session-jwt"}, {"buckets", buckets}})), false};
    }
    if (t.find("/workers/assets/upload") != std::string::npos) {
      return {201, {}, envelope(R"({"jwt":"completion-jwt"})"), false};
    }
    if (t.find("/workers/scripts/") != std::string::npos) return {200, {}, envelope("{}"), false};
    return {404, {}, refusal(7003), false};
  }

  mutable std::mutex mu_;
  state state_;
  std::vector<std::string> healthChecked_;
  contextPtr healthContext_;
  // Last: it stops answering before the state goes.
  httpsTestServer server_;
};

}  // namespace oxae::testing
