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
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// One argument of a command line as CreateProcess's parser reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

struct processHandles {
  PROCESS_INFORMATION info{};
  ~processHandles() {
    if (info.hThread) CloseHandle(info.hThread);
    if (info.hProcess) CloseHandle(info.hProcess);
  }
};

}  // namespace

fs::path executableFolder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

void openInBrowser(const std::string& url) {
  auto outcome = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (outcome <= 32) logWarning("Browser tidak dapat dibuka");
}

bool adbGetStateSucceeds(const fs::path& adb, const std::string& serial, std::chrono::milliseconds limit) {
  std::wstring command = quoted(adb.wstring()) + L" -s " + quoted(wide(serial)) + L" get-state";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  processHandles process;
  if (!CreateProcessW(adb.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process.info)) {
    return false;
  }
  if (WaitForSingleObject(process.info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process.info.hProcess, 1);
    WaitForSingleObject(process.info.hProcess, INFINITE);
    return false;
  }
  DWORD code = 1;
  GetExitCodeProcess(process.info.hProcess, &code);
  return code == 0;
}

}  // namespace oxae
