// DPAPI for the current user: no description, no entropy, never a prompt.

#include "host/profile_crypt.h"
#include "base/unique_handle.h"

#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <memory>

namespace oxae {

namespace {

constexpr std::size_t sizeLimit = 65536;

using localBuffer = uniqueHandle<BYTE*, LocalFree>;

}  // namespace

result<std::string> profileCrypt(std::string_view input, cryptDirection direction) {
  if (input.empty() || input.size() > sizeLimit) return fail("invalid profile size");
  DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
  DATA_BLOB out{};
  const BOOL ok = direction == cryptDirection::protect
                      ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                      : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return fail("Windows DPAPI failed");
  localBuffer owned(out.pbData);
  if (out.cbData == 0 || out.cbData > sizeLimit) {
    if (direction == cryptDirection::unprotect) SecureZeroMemory(out.pbData, out.cbData);
    return fail("invalid protected profile");
  }
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The clear profile holds the server key: leave no copy in the freed buffer.
  if (direction == cryptDirection::unprotect) SecureZeroMemory(out.pbData, out.cbData);
  return result;
}

}  // namespace oxae
