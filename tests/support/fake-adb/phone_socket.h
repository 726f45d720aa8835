#pragma once
// Where the simulated phone listens: a forward's remote end (localabstract:NAME, tcp:PORT
// ...) on one device is a Unix socket in the state folder, which the fake's forward server
// connects to. Shared by the fake and the test helpers, which make the phone side listen.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace oxae::fakeAdb {

// A serial or socket address (localabstract:NAME) as one file name: "/" and other unusual
// bytes as %XX.
inline std::string socketNamePart(const std::string& text) {
  std::string name;
  for (unsigned char ch : text) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 std::strchr("._:=+,@-", ch) != nullptr;
    if (plain && ch != 0) {
      name += static_cast<char>(ch);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", ch);
      name += escaped;
    }
  }
  if (name == "." || name == "..") name = "%2E" + name.substr(1);
  return name;
}

inline std::filesystem::path phoneSocketPath(const std::filesystem::path& folder, const std::string& serial,
                                             const std::string& remote) {
  return folder / "phone-sockets" / socketNamePart(serial) / socketNamePart(remote);
}

// bind() or connect() of a Unix socket at a path of any length: a path too long for
// sockaddr_un is reached through /proc/self/fd of its folder. Returns the call's result
// with errno set as the call left it.
template <typename Use>
int withUnixAddress(const std::filesystem::path& path, Use use) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  int folder = -1;
  if (text.size() >= sizeof address.sun_path) {
    folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    text = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
    if (text.size() >= sizeof address.sun_path) {
      ::close(folder);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int result = use(reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(sizeof address));
  int saved = errno;
  if (folder >= 0) ::close(folder);
  errno = saved;
  return result;
}

}  // namespace oxae::fakeAdb
