/*
 * Stores, loads and serves the PC profile. persistProfile works under profileMu: it validates the
 * profile, seals its JSON with profileCrypt, replaces profile.dpapi through a temporary file and a
 * rename, and only then adopts the profile in the bridge record. loadProfile records the folder
 * and runs the same chain in reverse, ignoring any failure. The route replies read the record
 * through currentProfile and answer with JSON, with errors placed in an "error" field.
 */
#include "host/profile.h"

#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"
#include "host/bridge.h"
#include "host/local_service.h"
#include "host/profile_crypt.h"

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace oxae {
namespace fs = std::filesystem;

namespace {

constexpr const char* invalidProfile = "Profil PC tidak valid";
constexpr const char* notPrepared = "Profil tidak dapat disiapkan";
constexpr const char* notEncrypted = "Profil tidak dapat dienkripsi. Periksa akses pengguna Windows";
constexpr const char* folderFailed = "Folder profil tidak dapat dibuat";
constexpr const char* notSaved = "Profil tidak dapat disimpan";
constexpr const char* notReplaced = "Profil tidak dapat diperbarui";
constexpr const char* setupBusy = "Tunggu penyiapan selesai sebelum mengganti profil";
constexpr const char* noProfile = "Belum ada profil PC";

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Writes the bytes to a fresh owner-only file, replacing an older one.
bool writeOwnerFile(const fs::path& path, std::string_view bytes) {
#ifdef _WIN32
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
#else
  // Mode 0600 applies only when the file is created, which is why fchmod follows; fsync pushes the
  // data to disk before the rename in persistProfile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // An older temporary file may carry wider permissions.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // An interrupted write is retried, and a short write continues from where it stopped; zero or
    // any other error fails the whole write.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  // An error from close also counts as failure, since buffered data may be lost at that point.
  if (::close(fd) != 0) ok = false;
  return ok;
#endif
}

bool replaceFile(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  // Replaces the target in one step, so a reader sees either the old file or the new one, never a
  // half-written one.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

routeReply jsonReply(int status, const orderedJson& value) {
  return {status, "application/json", writeJSON(value) + "\n", {}};
}

routeReply errorReply(int status, const std::string& text) {
  orderedJson body = orderedJson::object();
  body["error"] = text;
  return jsonReply(status, body);
}

}  // namespace

fs::path defaultProfileFolder() { return userCacheFolder() / "Corvane"; }

status persistProfile(bridge& owner, pcProfile profile) {
  if (!profile.valid()) return fail(invalidProfile);
  // A trailing slash is dropped so the stored server is the bare origin; validServer accepts both
  // forms.
  if (profile.Server.ends_with('/')) profile.Server.pop_back();

  mutexLock lock(owner.profileMu);
  // With an empty profileDir nothing is written, and the profile is kept only in memory.
  if (!owner.profileDir.empty()) {
    std::string text;
    try {
      text = encodeJSON(profile);
    } catch (const std::exception&) {
      return fail(notPrepared);
    }
    // Checked before sealing so the stored JSON fits the same limit that loadProfile reads with.
    if (text.size() > profileSizeLimit) return fail(notEncrypted);
    auto sealed = profileCrypt(text, cryptDirection::protect);
    if (!sealed) return fail(notEncrypted);

    const fs::path folder(owner.profileDir);
    if (!makeOwnerFolder(folder)) return fail(folderFailed);
    const fs::path target = folder / profileFileName;
    fs::path temporary = target;
    temporary += ".tmp";
    // The target is untouched until the rename below, so a failure at any step leaves both the old
    // file and the old profile in place.
    if (!writeOwnerFile(temporary, *sealed)) {
      // A half-written temporary file is of no use to anyone.
      removeQuietly(temporary);
      return fail(notSaved);
    }
    if (!replaceFile(temporary, target)) {
      removeQuietly(temporary);
      return fail(notReplaced);
    }
  }
  // Adopted only after the file is in place, while profileMu is still held.
  owner.profile = std::move(profile);
  return {};
}

void loadProfile(bridge& owner, const fs::path& folder) {
  {
    mutexLock lock(owner.profileMu);
    // profileDir is recorded even when no usable file exists, so later persistProfile calls know
    // where to write.
    owner.profileDir = folder.string();
  }
  if (folder.empty()) return;
  auto sealed = readFileLimited(folder / profileFileName, profileSizeLimit);
  if (!sealed || sealed->empty()) return;
  auto text = profileCrypt(*sealed, cryptDirection::unprotect);
  if (!text) return;
  // Stored profiles are decoded leniently, while imported ones are decoded strictly.
  auto stored = decodeJSON<pcProfile>(*text, profileSizeLimit, jsonMode::lenient);
  if (!stored || !stored->valid()) return;
  mutexLock lock(owner.profileMu);
  owner.profile = std::move(*stored);
}

orderedJson profileState(bridge& owner) {
  const pcProfile current = owner.currentProfile();
  const bool usable = current.valid();
  orderedJson out = orderedJson::object();
  // A usable profile is either configured or pending, depending on Ready; an unusable one is
  // neither, but its fields are still returned.
  out["configured"] = usable && current.Ready;
  out["pending"] = usable && !current.Ready;
  out["server"] = current.Server;
  out["workerName"] = current.WorkerName;
  out["accountID"] = current.AccountID;
  return out;
}

routeReply profileStateReply(bridge& owner) { return jsonReply(200, profileState(owner)); }

routeReply profileImportReply(bridge& owner, std::string_view body) {
  {
    mutexLock lock(owner.deployMu);
    // deployRunning is checked only at this moment; the lock is released before the import goes
    // ahead.
    if (owner.deployRunning) return errorReply(409, setupBusy);
  }
  if (body.size() > bodyLimit) return errorReply(400, invalidRequestText);
  auto offered = decodeJSON<pcProfile>(body, bodyLimit, jsonMode::strict);
  if (!offered) return errorReply(400, invalidRequestText);
  // An import is marked ready whatever the body says about it.
  offered->Ready = true;
  if (auto stored = persistProfile(owner, std::move(*offered)); !stored) return errorReply(400, stored.error().text);
  return profileStateReply(owner);
}

routeReply profileExportReply(bridge& owner) {
  const pcProfile current = owner.currentProfile();
  // An unusable or not-yet-ready profile is refused with 400 rather than exported.
  if (!current.valid() || !current.Ready) return errorReply(400, noProfile);
  routeReply reply = jsonReply(200, encodeValue(current));
  reply.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + profileExportName + "\"");
  return reply;
}

}  // namespace oxae
