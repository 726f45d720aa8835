/*
 * Writes the runtime record into the state folder and removes it, but only for the process whose
 * id it holds.
 */
#include "engine/runtime_file.h"

#include <system_error>

#include "base/files.h"
#include "base/json.h"

namespace oxae {
namespace fs = std::filesystem;

fs::path runtimeFilePath(const fs::path& stateFolder) { return stateFolder / "runtime.json"; }

status writeRuntimeFile(const fs::path& stateFolder, long pid, const std::string& token, const std::string& version) {
  orderedJson record{{"pid", pid}, {"token", token}, {"version", version}};
  return writeFileAtomic(runtimeFilePath(stateFolder), writeJSON(record));
}

bool removeRuntimeFile(const fs::path& stateFolder, long pid) {
  fs::path file = runtimeFilePath(stateFolder);
  // Reads at most 4096 bytes. A file that is unreadable, too large or not a JSON object is left in
  // place and reported as not removed.
  auto text = readFileLimited(file, 4096);
  if (!text) return false;
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return false;
  auto owner = parsed->find("pid");
  // Only an integer pid equal to the caller's counts. A missing pid, or another process's, leaves
  // the file.
  if (owner == parsed->end() || !owner->is_number_integer() || owner->get<long long>() != pid) return false;
  std::error_code ec;
  // The error code keeps a failed removal from throwing; false is returned then.
  return fs::remove(file, ec);
}

}  // namespace oxae
