#pragma once
// Windows functions looked up by name in the system libraries, loaded on first use
// from the system folder only.

#include <windows.h>

#include <string>

namespace oxae {

FARPROC systemProcedure(const wchar_t* library, const char* name);

template <class Function>
Function* systemFunction(const wchar_t* library, const char* name) {
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(systemProcedure(library, name)));
}

// The system's text for an error code, without its line end.
std::string systemErrorText(DWORD code);

}  // namespace oxae
