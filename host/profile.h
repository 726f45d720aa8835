#pragma once
// The PC profile: ties this PC to the user's own relay website. One profile at most,
// kept in the bridge record and, protected for the current user, in profile.dpapi.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/http.h"
#include "host/pc_profile.h"

namespace oxae {

class bridge;

inline constexpr const char* profileFileName = "profile.dpapi";
inline constexpr const char* profileExportName = "Corvane_PC.private.json";
// Both the stored file and the JSON text inside it.
inline constexpr std::size_t profileSizeLimit = 65536;

// The folder of profile.dpapi: (user cache folder)/Corvane.
std::filesystem::path defaultProfileFolder();

// Validates, stores and adopts the profile. On any failure the profile in memory and
// the file on disk stay as they were. With no profileDir the profile is kept in memory.
status persistProfile(bridge& owner, pcProfile profile);

// Records the folder as profileDir and adopts the stored profile when it is usable.
// A file that cannot be read, decrypted or decoded counts as no profile, silently.
void loadProfile(bridge& owner, const std::filesystem::path& folder);

// {"configured", "pending", "server", "workerName", "accountID"}.
orderedJson profileState(bridge& owner);

// GET /api/profile.
routeReply profileStateReply(bridge& owner);
// POST /api/profile: refused while a website setup runs; the body is strict JSON of at
// most 16384 bytes; the imported profile is always ready.
routeReply profileImportReply(bridge& owner, std::string_view body);
// GET /api/profile/export: the ready profile in clear, as a download.
routeReply profileExportReply(bridge& owner);

}  // namespace oxae
