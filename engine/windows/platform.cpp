/*
 * Windows versions of the platform calls: the executable's folder taken from the module path, the
 * process id, and opening an address through the shell.
 */
#include "engine/platform.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "engine/engine_log.h"

namespace oxae {
namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  // The first call measures the wide length and the second converts into a buffer of that size.
  // Empty input returns early, since this call treats a zero input length as failure.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

}  // namespace

fs::path executableFolder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call repeats. A length of zero means failure and gives an empty path.
    if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

void openInBrowser(const std::string& url) {
  auto outcome = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success only with a value above 32.
  if (outcome <= 32) logWarning("Browser tidak dapat dibuka");
}

}  // namespace oxae
