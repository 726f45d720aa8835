/*
 * Writes and reads owner-only files. Folders are made parent first, with mode 0700. A file is
 * replaced by writing a ".tmp" sibling, flushing it to disk and renaming it over the target, so
 * the target's name never points at a half-written file. Reading stops with an error once the data
 * passes a size limit. On Windows the same steps use the standard library and MoveFileExW instead
 * of POSIX calls.
 */
#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace oxae {
namespace fs = std::filesystem;

#ifndef _WIN32
namespace {
error systemError(const std::string& what, int code) {
  return error(what + ": " + std::generic_category().message(code));
}
}  // namespace
#endif

status makeOwnerFolder(const fs::path& folder) {
  // An empty path is what parent_path gives for a bare name such as "a.json", so there is nothing
  // to create.
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  // The parent_path check stops the recursion at a root, whose parent_path is the root itself.
  if (auto parent = folder.parent_path(); !parent.empty() && parent != folder) {
    if (auto made = makeOwnerFolder(parent); !made) return made;
  }
#ifdef _WIN32
  if (!fs::create_directory(folder, ec) && ec) return std::unexpected(error("mkdir " + folder.string() + ": " + ec.message()));
#else
  // EEXIST is accepted because something may have created the name after the first check, and the
  // next check rejects a name held by a non-folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(systemError("mkdir " + folder.string(), errno));
  if (!fs::is_directory(folder, ec)) return std::unexpected(error("mkdir " + folder.string() + ": not a folder"));
#endif
  return {};
}

status writeFileAtomic(const fs::path& path, std::string_view bytes) {
  if (auto made = makeOwnerFolder(path.parent_path()); !made) return made;
  fs::path temporary = path;
  temporary += ".tmp";
#ifdef _WIN32
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(error("open " + temporary.string() + ": cannot create"));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return std::unexpected(error("write " + temporary.string() + ": failed"));
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code ec;
    fs::remove(temporary, ec);
    return std::unexpected(error("rename " + path.string() + ": failed"));
  }
  return {};
#else
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(systemError("open " + temporary.string(), errno));
  // An older temporary file may carry wider permissions.
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A write interrupted by a signal is retried, and partial writes advance written until every
    // byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(systemError("write " + temporary.string(), code));
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is fsynced before the rename, so the name never points at contents not yet on disk.
  // Either failure removes the temporary file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(systemError("write " + temporary.string(), code));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(systemError("rename " + path.string(), code));
  }
  return {};
#endif
}

result<std::string> readFileLimited(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(error("open " + path.string() + ": cannot read"));
  std::string data;
  char chunk[8192];
  while (in) {
    in.read(chunk, sizeof chunk);
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    // The check runs after each chunk, so at most limit plus 8192 bytes are held. A file of
    // exactly limit bytes is accepted.
    if (data.size() > limit) return std::unexpected(error("read " + path.string() + ": file too large"));
  }
  // The loop ends at end of file, which also sets failbit, so only badbit marks a read error.
  if (in.bad()) return std::unexpected(error("read " + path.string() + ": failed"));
  return data;
}

}  // namespace oxae
