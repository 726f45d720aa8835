/*
 * Resolves Windows functions from system libraries and turns error codes into UTF-8 text. Each
 * library is loaded once and kept in a map under a mutex, so later lookups only call
 * GetProcAddress.
 */
#include "capture/windows/system.h"

#include <map>
#include <mutex>

namespace oxae {

FARPROC systemProcedure(const wchar_t* library, const char* name) {
  static std::mutex mu;
  static std::map<std::wstring, HMODULE> loaded;
  std::lock_guard lock(mu);
  // operator[] inserts a null handle for a new name, so a library that failed to load is tried
  // again on the next call.
  HMODULE& module = loaded[library];
  if (!module) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? GetProcAddress(module, name) : nullptr;
}

std::string systemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in text, which is
  // why the cast is needed and why LocalFree follows.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (!text || length == 0) return "error " + std::to_string(code);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  // The first call measures the UTF-8 size and the second fills the string. A failed measure gives
  // an empty string.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
  LocalFree(text);
  return out;
}

}  // namespace oxae
