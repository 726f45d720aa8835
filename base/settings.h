#pragma once
// Settings come from environment variables; each has a default.

#include <string>

#include "base/error.h"

namespace oxae {

struct settings {
  std::string mirrorOrigin;      // CORVANE_MIRROR_ORIGIN
  std::string mobileOrigin;      // OMBRIX_SITE_ORIGIN
  std::string cloudflareApiBase;  // CLOUDFLARE_API_BASE
  std::string turnApiBase;        // CLOUDFLARE_TURN_API_BASE
  std::string workersDomain;      // CLOUDFLARE_WORKERS_DOMAIN
  std::string caFile;             // OXAE_CA_FILE, empty when unset
};

// Reads the variables. An origin or API base that is not https, or an origin with a
// path, query or user information, or a Workers domain that is not a domain name, is
// refused with a line naming the variable.
result<settings> readSettings();

// The settings of this process, read once; call loadSettings first at start-up.
status loadSettings();
const settings& currentSettings();

// Test seam: replaces the process settings.
void replaceSettings(const settings& next);

}  // namespace oxae
