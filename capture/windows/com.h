#pragma once
// COM without generated interface code: raw interface pointers, virtual-table slots,
// and an owner that releases on every way out.

#include <windows.h>

#include <memory>
#include <string_view>

#include "base/unique_handle.h"

namespace oxae {

// Calls slot of the object's virtual table with the object followed by args.
template <class Result = HRESULT, class... Args>
Result call(void* object, int slot, Args... args) {
  using function = Result(STDMETHODCALLTYPE*)(void*, Args...);
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<function>(table[slot])(object, args...);
}

constexpr DWORD inprocServer = 1;  // CLSCTX_INPROC_SERVER

// Slot 2, Release, when the pointer is not null.
void releaseCOM(void* object);

using comObject = uniqueHandle<void*, releaseCOM>;

// A GUID constant from its registry text; the texts are ours, so a bad one is a
// programmer error.
GUID guidOf(std::string_view text);

// ole32 and oleaut32 entry points, by name.
HRESULT coInitialize(DWORD model);
void coUninitialize();
HRESULT coCreateInstance(const GUID& classId, DWORD context, const GUID& interfaceId, void** out);
void coTaskMemFree(void* block);
HRESULT variantClear(void* variant);

// Pairs a successful CoInitializeEx with its CoUninitialize.
class comApartment {
 public:
  comApartment() : ok_(SUCCEEDED(coInitialize(0))) {}  // COINIT_MULTITHREADED
  ~comApartment() {
    if (ok_) coUninitialize();
  }
  comApartment(const comApartment&) = delete;
  comApartment& operator=(const comApartment&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace oxae
