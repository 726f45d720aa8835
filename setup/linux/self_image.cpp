#include "base/files.h"
#include "setup/cloudflare_client.h"

namespace oxae {
namespace {

// Far above any size the site accepts for download; only keeps a damaged link from
// filling memory.
constexpr std::size_t imageLimit = 256u * 1024 * 1024;

}  // namespace

result<std::string> readOwnExecutable() {
  // The kernel's link to the running image stays right even when the file was renamed.
  auto bytes = readFileLimited("/proc/self/exe", imageLimit);
  if (!bytes) return std::unexpected(error("the running executable cannot be read: " + bytes.error().text));
  return bytes;
}

}  // namespace oxae
