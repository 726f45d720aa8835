#include "host/instance_lock.h"

#include <windows.h>

namespace oxae {
namespace {

class mutexLock final : public instanceLock {
 public:
  mutexLock(HANDLE handle, bool primary) : handle_(handle), primary_(primary) {}
  ~mutexLock() override { CloseHandle(handle_); }
  bool primary() const override { return primary_; }

 private:
  HANDLE handle_;
  bool primary_;
};

}  // namespace

result<std::unique_ptr<instanceLock>> createInstanceLock() {
  HANDLE handle = CreateMutexW(nullptr, FALSE, L"Local\\Oxa-bridge");
  DWORD lastError = GetLastError();
  if (!handle) return fail("CreateMutexW failed");
  return std::unique_ptr<instanceLock>(new mutexLock(handle, lastError != ERROR_ALREADY_EXISTS));
}

}  // namespace oxae
