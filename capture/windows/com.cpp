#include "capture/windows/com.h"

#include <cassert>
#include <cstring>

#include "capture/guid.h"
#include "capture/windows/system.h"

namespace oxae {

static_assert(sizeof(GUID) == sizeof(guidValue));

void releaseCOM(void* object) {
  if (object) call<ULONG>(object, 2);
}

GUID guidOf(std::string_view text) {
  auto parsed = guid(text);
  assert(parsed && "GUID constants are well formed");
  GUID out{};
  if (parsed) std::memcpy(&out, &*parsed, sizeof out);
  return out;
}

HRESULT coInitialize(DWORD model) {
  static auto function = systemFunction<HRESULT WINAPI(void*, DWORD)>(L"ole32.dll", "CoInitializeEx");
  return function ? function(nullptr, model) : E_NOTIMPL;
}

void coUninitialize() {
  static auto function = systemFunction<void WINAPI()>(L"ole32.dll", "CoUninitialize");
  if (function) function();
}

HRESULT coCreateInstance(const GUID& classId, DWORD context, const GUID& interfaceId, void** out) {
  static auto function =
      systemFunction<HRESULT WINAPI(const GUID*, void*, DWORD, const GUID*, void**)>(L"ole32.dll", "CoCreateInstance");
  return function ? function(&classId, nullptr, context, &interfaceId, out) : E_NOTIMPL;
}

void coTaskMemFree(void* block) {
  static auto function = systemFunction<void WINAPI(void*)>(L"ole32.dll", "CoTaskMemFree");
  if (function && block) function(block);
}

HRESULT variantClear(void* variant) {
  static auto function = systemFunction<HRESULT WINAPI(void*)>(L"oleaut32.dll", "VariantClear");
  return function ? function(variant) : E_NOTIMPL;
}

}  // namespace oxae
