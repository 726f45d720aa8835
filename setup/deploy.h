#pragma once
// The website setup: the request's validation and the deployment that publishes the
// relay Worker and the site into the user's Cloudflare account and ends in a PC profile
// for the new site.

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/pc_profile.h"
#include "setup/cloudflare_client.h"
#include "setup/setup_input.h"

namespace oxae {

// A whole deployment, the site test included, ends by then.
inline constexpr std::chrono::seconds setupLimit{480};
inline constexpr const char* compatibilityDate = "2026-11-03";
// The Durable Object class the relay's module exports, and its one migration.
inline constexpr const char* hubClass = "CorvaneHub";
inline constexpr const char* hubMigrationTag = "v1";

// Validates, stores and adopts a profile (the bridge's profile store); an error text on failure.
using persistOperation = std::function<status(const pcProfile& profile)>;
// Shows how far the deployment has come.
using progressOperation = std::function<void(const std::string& message)>;

// The request's rules in a fixed order; the first failure wins.
status validate(const setupInput& input);

// "https://" + worker + "." + subdomain + "." + the Workers public domain.
std::string siteAddress(const std::string& workerName, const std::string& subdomain, const std::string& workersDomain);

// The script upload's metadata, members sorted at every level. The TURN bindings only
// with a key ID; the migration only for a Worker that does not exist yet.
json scriptMetadata(const std::string& serverKey, const std::string& assetsJWT, const setupInput& input,
                    bool newWorker);

// The whole deployment for input, with current the bridge's profile as it was at the
// start. A new site's profile is stored (not ready) before anything is uploaded and
// again, ready, once the published site answers; that second profile is returned.
// Nothing is rolled back on failure.
result<pcProfile> deploy(const cloudflareClient& client, const contextPtr& ctx, const persistOperation& persist,
                         const progressOperation& progress, const setupInput& input, const pcProfile& current);

}  // namespace oxae
