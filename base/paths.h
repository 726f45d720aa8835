#pragma once
// Per-user folders. On Windows LOCALAPPDATA; on Linux both it and the user cache
// folder map to $XDG_DATA_HOME (default ~/.local/share), so nothing lives in a cache
// that may be wiped.

#include <filesystem>

namespace oxae {

// Empty when it cannot be determined.
std::filesystem::path localAppData();
// The user cache folder, falling back to the temporary folder.
std::filesystem::path userCacheFolder();

}  // namespace oxae
