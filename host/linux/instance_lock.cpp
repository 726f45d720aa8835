/*
 * Makes the single-instance lock on Linux as an advisory flock on a file in a per-user folder. A
 * process that takes the exclusive lock gets a primary object, and one that finds it held gets a
 * non-primary one. Each object keeps its descriptor open until it is destroyed.
 */
#include "host/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace oxae {
namespace {

class flockLock final : public instanceLock {
 public:
  flockLock(int fd, bool primary) : fd_(fd), primary_(primary) {}
  ~flockLock() override { ::close(fd_); }  // closing releases the lock
  bool primary() const override { return primary_; }

 private:
  int fd_;
  bool primary_;
};

// $XDG_RUNTIME_DIR when set; otherwise a folder of our own under /tmp, which must be
// ours and closed to others so nobody else can hold the lock for us.
result<std::filesystem::path> lockFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return std::filesystem::path(runtime);
  std::filesystem::path folder = "/tmp/oxae-" + std::to_string(::getuid());
  // An existing path is accepted here and checked below; lstat does not follow links, so a
  // symbolic link in its place fails S_ISDIR.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

}  // namespace

result<std::unique_ptr<instanceLock>> createInstanceLock() {
  auto folder = lockFolder();
  if (!folder) return std::unexpected(folder.error());
  auto path = *folder / "Oxa-bridge.lock";
  // O_NOFOLLOW refuses a symbolic link at the lock path itself.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string("open ") + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<instanceLock>(new flockLock(fd, true));
  // Held by another process: the result is still a lock object, only not primary.
  if (errno == EWOULDBLOCK) return std::unique_ptr<instanceLock>(new flockLock(fd, false));
  int code = errno;
  ::close(fd);
  return fail(std::string("lock ") + path.string() + ": " + std::strerror(code));
}

}  // namespace oxae
