// AES-256-GCM under a random per-user key kept in $XDG_CONFIG_HOME/Oxa-bridge/profile.key.
// Blob: "OXP1" | 12-byte nonce | ciphertext | 16-byte tag; the marker is also the
// associated data, so a blob of another format never authenticates.

#include "host/profile_crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/random.h"
#include "base/unique_handle.h"

namespace oxae {
namespace fs = std::filesystem;

namespace {

// Both the input and the output of profileCrypt must fit this limit, and sealing adds 32 bytes, so
// a plain profile above 65504 bytes seals to a blob that is then refused.
constexpr std::size_t sizeLimit = 65536;
constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr std::string_view marker = "OXP1";

// The key never outlives its use.
struct profileKey {
  std::array<unsigned char, keySize> bytes{};
  // Wipes the key bytes on destruction, whichever path the caller leaves by.
  ~profileKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using cipherContext = uniqueHandle<EVP_CIPHER_CTX*, EVP_CIPHER_CTX_free>;

// Serializes reading and creating the key file, so two threads cannot both find it absent and
// write different keys.
std::mutex keyMu;

fs::path keyFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) return fs::path(config) / "Oxa-bridge";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "Oxa-bridge";
  // Empty when neither variable is set, and loadKey then fails.
  return {};
}

// absent: no file, or a file that is not a key.
enum class keyRead { ok, absent, unusable };

keyRead readKey(const fs::path& path, profileKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? keyRead::absent : keyRead::unusable;
  // One byte more than a key, so a longer file shows up as longer instead of being cut to 32
  // bytes.
  std::array<unsigned char, keySize + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    // An interrupted read is retried; end of file or any other error ends the loop with whatever
    // was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Only exactly 32 bytes make a key; a shorter or longer file counts as absent and may be
  // overwritten.
  const bool ok = got == keySize;
  if (ok) std::copy_n(buffer.begin(), keySize, key.bytes.begin());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return ok ? keyRead::ok : keyRead::absent;
}

// A missing or malformed key is replaced by a fresh one: nothing sealed under a
// malformed key could be opened again anyway.
status makeKey(const fs::path& path, profileKey& key) {
  if (auto made = secureRandom(key.bytes.data(), key.bytes.size()); !made) return made;
  std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  if (auto written = writeFileAtomic(path, bytes); !written) return written;
  return {};
}

status loadKey(bool create, profileKey& key) {
  const fs::path folder = keyFolder();
  if (folder.empty()) return fail("profile key folder unknown");
  const fs::path path = folder / "profile.key";
  std::lock_guard lock(keyMu);
  switch (readKey(path, key)) {
    case keyRead::ok: return {};
    // An existing file that cannot be opened is not replaced.
    case keyRead::unusable: return fail("profile key unreadable");
    case keyRead::absent: break;
  }
  // Only protecting creates a key, because a fresh key could not open anything sealed before.
  if (!create) return fail("no profile key");
  if (auto made = makeOwnerFolder(folder); !made) return made;
  return makeKey(path, key);
}

result<std::string> seal(std::string_view plain, const profileKey& key) {
  cipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("profile encryption failed");
  // The size is fixed up front as 4 + 12 + plain + 16, so 100 plain bytes give a 132-byte blob;
  // GCM writes exactly as many ciphertext bytes as it reads.
  std::string out(marker.size() + nonceSize + plain.size() + tagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::copy(marker.begin(), marker.end(), out.begin());
  unsigned char* nonce = bytes + marker.size();
  unsigned char* body = nonce + nonceSize;
  unsigned char* tag = body + plain.size();
  // A fresh random nonce on each seal, so the same profile never seals to the same bytes under one
  // key.
  if (auto made = secureRandom(nonce, nonceSize); !made) return std::unexpected(made.error());
  int length = 0;
  int tail = 0;
  // The update with a null output feeds the marker as associated data; GCM's final call adds no
  // bytes, but it is still placed after length.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(marker.data()),
                        static_cast<int>(marker.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag) != 1) {
    return fail("profile encryption failed");
  }
  return out;
}

result<std::string> open(std::string_view sealed, const profileKey& key) {
  // At least one body byte is required, so a blob of 32 bytes or fewer, or one without the marker,
  // is refused before any decryption.
  if (sealed.size() <= marker.size() + nonceSize + tagSize || !sealed.starts_with(marker)) {
    return fail("profile blob malformed");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + marker.size();
  const unsigned char* body = nonce + nonceSize;
  const std::size_t bodySize = sealed.size() - marker.size() - nonceSize - tagSize;
  // The tag is copied into a local array because setting it takes a writable buffer.
  unsigned char tag[tagSize];
  std::copy_n(body + bodySize, tagSize, tag);

  cipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("profile decryption failed");
  std::string out(bodySize, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(marker.data()),
                        static_cast<int>(marker.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &length, body, static_cast<int>(bodySize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + length, &tail) != 1) {
    // Partly decrypted bytes are wiped when the tag does not verify.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("profile decryption failed");
  }
  return out;
}

}  // namespace

result<std::string> profileCrypt(std::string_view input, cryptDirection direction) {
  // An empty input is refused in both directions.
  if (input.empty() || input.size() > sizeLimit) return fail("invalid profile size");
  profileKey key;
  if (auto loaded = loadKey(direction == cryptDirection::protect, key); !loaded) return std::unexpected(loaded.error());
  auto output = direction == cryptDirection::protect ? seal(input, key) : open(input, key);
  if (!output) return output;
  if (output->empty() || output->size() > sizeLimit) return fail("invalid protected profile");
  return output;
}

}  // namespace oxae
