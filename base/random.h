#pragma once
#include <cstddef>
#include <string>

#include "base/error.h"

namespace oxae {

// Fills the buffer from the operating system's cryptographic source. A failure is
// returned: what it means (an ended session, a refused prompt, a fatal start) is the
// caller's to decide.
status secureRandom(void* buffer, std::size_t size);

// 64 lower-case hexadecimal characters from 32 random bytes.
result<std::string> randomToken();

// URL-safe Base64 without padding ("-" and "_" for "+" and "/") of bytes random bytes;
// 32 bytes give 43 characters.
result<std::string> randomURLToken(std::size_t bytes);

// Lower-case hexadecimal form of the bytes.
std::string hexLower(const void* data, std::size_t size);

// For tests only: while set, every read of the random source fails.
void failRandomSourceForTesting(bool failing);

}  // namespace oxae
