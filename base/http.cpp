/*
 * Finds request headers by ASCII name without regard to case, returning the first match in arrival
 * order. It also wraps a regular file as a body source whose size is read once at opening and
 * whose reads go straight to the file stream.
 */
#include "base/http.h"

#include <cctype>
#include <fstream>
#include <system_error>

namespace oxae {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast keeps negative char values away from tolower, which accepts only unsigned char
    // values or EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::string> httpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

class fileBody final : public bodySource {
 public:
  fileBody(std::ifstream in, std::uint64_t size) : in_(std::move(in)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  result<std::size_t> read(std::span<char> buffer) override {
    in_.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in_.gcount();
    // Reaching end of file sets eofbit and failbit but not badbit, so a short or empty read
    // returns its count. Only a stream error fails.
    if (got <= 0 && in_.bad()) return fail("file read failed");
    return static_cast<std::size_t>(got);
  }

 private:
  std::ifstream in_;
  std::uint64_t size_;
};

}  // namespace

result<std::shared_ptr<bodySource>> fileSource(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("not a file: " + path.string());
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("file size of " + path.string() + ": " + ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  return std::make_shared<fileBody>(std::move(in), size);
}

}  // namespace oxae
