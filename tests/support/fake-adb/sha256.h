#pragma once
// SHA-256 of a file's bytes, so the fake needs no crypto library to record pushes.

#include <cstdint>
#include <string>
#include <string_view>

namespace oxae::fakeAdb {

class sha256 {
 public:
  sha256();
  void add(std::string_view bytes);
  // Lower-case hexadecimal digest; the object is spent afterwards.
  std::string hex();

 private:
  void block(const unsigned char* p);

  std::uint32_t h_[8];
  unsigned char buffer_[64];
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace oxae::fakeAdb
