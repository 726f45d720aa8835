/*
 * Computes a SHA-256 hex digest through OpenSSL's one-shot EVP_Digest, and encodes and decodes
 * padded Base64. The encoder packs each three bytes into a 24-bit value and emits four 6-bit
 * indexes into the standard alphabet. The decoder reverses this and accepts '=' only in the last
 * two places of the final group.
 */
#include "base/hash.h"

#include <openssl/evp.h>

#include <array>

#include "base/random.h"

namespace oxae {

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    std::abort();  // only fails when OpenSSL itself is broken
  }
  // For SHA-256, size is 32, which gives 64 hex characters.
  return hexLower(digest.data(), size);
}

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  // For example, 5 bytes reserve (7 / 3) * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The condition i + 2 < size takes only whole three-byte groups. For 5 bytes the loop runs once,
  // leaving rest = 2.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  unsigned v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  // One leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "=". For example, "M" (0x4D) splits into indexes 19 and 16, giving "TQ==".
  out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    int values[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Once pad is set, any later character that is not '=' fails, so "ab=c" is rejected.
      if (c == '=' && last && k >= 2) {
        ++pad;
        values[k] = 0;
        continue;
      }
      if (pad > 0) return fail("invalid base64 padding");
      values[k] = sextet(c);
      if (values[k] < 0) return fail("invalid base64 character");
    }
    unsigned v = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out += static_cast<char>((v >> 16) & 0xff);
    // Each '=' drops one output byte, so "TQ==" decodes to a single byte.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace oxae
