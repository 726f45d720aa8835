#pragma once
// Owner-only files: folders 0700, files 0600, replacement through a ".tmp" sibling.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oxae {

// Creates the folder and its missing parents, owner-only.
status makeOwnerFolder(const std::filesystem::path& folder);

// Writes path + ".tmp" (owner-only, flushed to disk), then renames it over path.
// The folder is created first when missing.
status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file, refusing one larger than limit bytes.
result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit);

}  // namespace oxae
