#pragma once
// What the engine needs of the operating system (engine/linux, engine/windows).

#include <chrono>
#include <filesystem>
#include <string>

namespace oxae {

// The folder of the running executable: the engine's program folder.
std::filesystem::path executableFolder();
long currentProcessId();
// Opens the address in the user's default browser; a failure is logged.
void openInBrowser(const std::string& url);

}  // namespace oxae
