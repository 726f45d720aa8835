#pragma once
#include <cstddef>
#include <string>

namespace oxae {

// Fills the buffer from the operating system's cryptographic source; a failure ends
// the process, since nothing secure can be made without it.
void secureRandom(void* buffer, std::size_t size);

// 64 lower-case hexadecimal characters from 32 random bytes.
std::string randomToken();

// Lower-case hexadecimal form of the bytes.
std::string hexLower(const void* data, std::size_t size);

}  // namespace oxae
