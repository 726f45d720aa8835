#include "base/random.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace oxae {
namespace {

std::atomic<bool> failing{false};

}  // namespace

void failRandomSourceForTesting(bool on) { failing = on; }

status secureRandom(void* buffer, std::size_t size) {
  if (failing) return fail("the system random source failed");
#ifdef _WIN32
  NTSTATUS outcome = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (outcome >= 0) return {};
#else
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == size) return {};
#endif
  return fail("the system random source failed");
}

std::string hexLower(const void* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

result<std::string> randomToken() {
  unsigned char bytes[32];
  if (auto read = secureRandom(bytes, sizeof bytes); !read) return std::unexpected(read.error());
  return hexLower(bytes, sizeof bytes);
}

result<std::string> randomURLToken(std::size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes(size, '\0');
  if (auto read = secureRandom(bytes.data(), bytes.size()); !read) return std::unexpected(read.error());
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(value >> shift) & 0x3f]);
  }
  if (std::size_t rest = size - i; rest > 0) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(value >> 18) & 0x3f]);
    out.push_back(alphabet[(value >> 12) & 0x3f]);
    if (rest == 2) out.push_back(alphabet[(value >> 6) & 0x3f]);
  }
  return out;
}

}  // namespace oxae
