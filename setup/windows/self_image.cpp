#include <windows.h>

#include <filesystem>
#include <vector>

#include "base/files.h"
#include "setup/cloudflare_client.h"

namespace oxae {
namespace {

constexpr std::size_t imageLimit = 256u * 1024 * 1024;

}  // namespace

result<std::string> readOwnExecutable() {
  // The path may be longer than MAX_PATH; grow the buffer until it fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail("the path of the running executable is unknown");
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    if (buffer.size() >= 32768) return fail("the path of the running executable is too long");
    buffer.resize(buffer.size() * 2);
  }
  const std::filesystem::path image(std::wstring(buffer.begin(), buffer.end()));
  auto bytes = readFileLimited(image, imageLimit);
  if (!bytes) return std::unexpected(error("the running executable cannot be read: " + bytes.error().text));
  return bytes;
}

}  // namespace oxae
