#pragma once
// runtime.json in the state folder: how the bridge finds the running engine's token to
// stop it. {"pid": process id, "token": session token, "version": release version}.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace oxae {

std::filesystem::path runtimeFilePath(const std::filesystem::path& stateFolder);

// Owner-only, through runtime.json.tmp and an atomic rename.
status writeRuntimeFile(const std::filesystem::path& stateFolder, long pid, const std::string& token,
                        const std::string& version);

// Removes the file only when it names process pid: a newer engine may have replaced it.
// True when it was removed.
bool removeRuntimeFile(const std::filesystem::path& stateFolder, long pid);

}  // namespace oxae
