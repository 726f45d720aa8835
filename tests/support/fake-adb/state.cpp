/*
 * Keeps the fake adb's shared state as JSON files in one folder, and uses an exclusive flock on
 * the folder's ".lock" file to order access between processes. Reads go through parseFile and
 * withDefaults, so a missing file or missing top-level member falls back to a default object.
 * Updates read, change and rewrite a file under one lock, replacing it by rename. Logs are
 * appended as one compact JSON value per line. The transport helpers build the device list from
 * server.json and phone.json, and call::target picks one device from that list.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/fake-adb/fake_adb.h"

namespace oxae::fakeAdb {
namespace {

// Holds an exclusive flock on folder/.lock from construction until destruction; the lock goes away
// when the descriptor is closed.
class folderLock {
 public:
  // wait false: only if nobody holds it now (held() tells).
  explicit folderLock(const std::filesystem::path& folder, bool wait = true) {
    fd_ = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open " + (folder / ".lock").string());
    // Interrupted waits are retried; in non-blocking mode a lock held elsewhere fails with
    // EWOULDBLOCK instead of waiting.
    while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (!wait && errno == EWOULDBLOCK) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      if (errno != EINTR) throw std::runtime_error("cannot lock " + (folder / ".lock").string());
    }
  }
  ~folderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies would close the same descriptor twice, so copying is disabled.
  folderLock(const folderLock&) = delete;
  folderLock& operator=(const folderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Returns nullopt when the file cannot be opened, such as when it does not exist yet, which
// callers treat as no state.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The default is used only for a file that cannot be opened; a file that exists but does not parse
// throws, with the path in front of the parser's message.
json parseFile(const std::filesystem::path& path, const json& empty) {
  auto bytes = readWhole(path);
  if (!bytes) return empty;
  try {
    return json::parse(*bytes);
  } catch (const json::exception& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

// Writes to path.tmp and renames it over path, so a reader sees either the old content or the
// whole new content. The flush is checked before the stream closes.
void writeWhole(const std::filesystem::path& path, const std::string& bytes) {
  auto temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

// An indent of -1 gives compact single-line output, which the JSON-lines logs need; invalid UTF-8
// in strings is replaced rather than thrown.
std::string dump(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

json emptyServer() {
  return json{{"running", false},
              {"transports", json::array()},
              {"nextTransportId", 1},
              {"paired", json::array()},
              {"forwards", json::array()},
              {"reverses", json::array()}};
}

// Files a test writes may leave members out.
json withDefaults(json value, const json& empty) {
  // Only top-level members are filled in: {"running":true} keeps true and gains the empty
  // transports, paired, forwards and reverses arrays and nextTransportId 1.
  if (empty.is_object() && value.is_object()) {
    for (auto& [key, fallback] : empty.items()) {
      if (!value.contains(key)) value[key] = fallback;
    }
  }
  return value;
}

}  // namespace

// Returns an empty object when phone.json is missing; no defaults are merged.
json stateFolder::phone() const { return parseFile(folder_ / "phone.json", json::object()); }

json stateFolder::server() const { return readFile("server.json", emptyServer()); }

void stateFolder::updateServer(const std::function<void(json&)>& change) {
  updateFile("server.json", emptyServer(), change);
}

json stateFolder::readFile(const char* name, const json& empty) const {
  folderLock lock(folder_);
  return withDefaults(parseFile(folder_ / name, empty), empty);
}

// The lock covers the read, the change and the write, so updates from other processes cannot
// interleave. If change throws, nothing is written.
void stateFolder::updateFile(const char* name, const json& empty, const std::function<void(json&)>& change) {
  folderLock lock(folder_);
  json value = withDefaults(parseFile(folder_ / name, empty), empty);
  change(value);
  writeWhole(folder_ / name, dump(value, 2) + "\n");
}

// Same steps as updateServer, but returns false without reading when another holder has the lock.
bool stateFolder::tryUpdateServer(const std::function<void(json&)>& change) {
  folderLock lock(folder_, false);
  if (!lock.held()) return false;
  json value = withDefaults(parseFile(folder_ / "server.json", emptyServer()), emptyServer());
  change(value);
  writeWhole(folder_ / "server.json", dump(value, 2) + "\n");
  return true;
}

// The loop resumes after partial writes and retries EINTR; a zero-byte write counts as failure.
// O_APPEND places each write at the end of the file.
void stateFolder::appendLine(const char* name, const json& line) {
  folderLock lock(folder_);
  std::string bytes = dump(line) + "\n";
  int fd = ::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + (folder_ / name).string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + (folder_ / name).string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::vector<json> stateFolder::readLines(const char* name) const {
  folderLock lock(folder_);
  std::vector<json> lines;
  auto bytes = readWhole(folder_ / name);
  if (!bytes) return lines;
  std::istringstream in(*bytes);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped; a line that is not valid JSON throws.
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

json endpointConfig(const json& phone, const std::string& endpoint) {
  if (phone.contains("endpoints") && phone["endpoints"].contains(endpoint)) return phone["endpoints"][endpoint];
  return json::object();
}

// The endpoint defaults to the serial and the id to 0. The state comes from the transport entry,
// then from the phone's endpoint entry, then "device".
std::vector<transport> transports(const json& server, const json& phone) {
  std::vector<transport> list;
  for (const auto& entry : server["transports"]) {
    transport t;
    t.serial = entry.value("serial", "");
    t.endpoint = entry.value("endpoint", t.serial);
    t.id = entry.value("id", 0LL);
    t.state = text(entry, "state", text(endpointConfig(phone, t.endpoint), "state", "device"));
    list.push_back(std::move(t));
  }
  return list;
}

// Example: {"a","b","c"}, from 1, separator ", " gives "b, c"; a from at or past the end gives "".
std::string joined(const std::vector<std::string>& words, std::size_t from, const char* separator) {
  std::string line;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) line += separator;
    line += words[i];
  }
  return line;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> list;
  std::istringstream in(line);
  for (std::string word; in >> word;) list.push_back(word);
  return list;
}

// Non-string values come back as their JSON text, so 5 gives "5" and true gives "true"; a missing
// or null member gives the fallback.
std::string text(const json& object, const char* key, const std::string& fallback) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return fallback;
  if (object[key].is_string()) return object[key].get<std::string>();
  return object[key].dump();
}

long long nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The flag is flipped under the lock, so only the call that changes running from false to true
// prints the start-up message.
void call::contactServer() {
  bool started = false;
  state.updateServer([&](json& server) {
    if (server["running"].get<bool>()) return;
    server["running"] = true;
    started = true;
  });
  if (!started) return;
  std::fputs("* daemon not running; starting now at tcp:5037\n* daemon started successfully\n", stderr);
  std::fflush(stderr);
}

std::optional<transport> call::target(std::string& error) const {
  auto list = transports(state.server(), phone);
  std::optional<transport> found;
  // With duplicate serials or ids, the last match wins because the loops do not stop early.
  if (serial) {
    for (const auto& t : list) {
      if (t.serial == *serial) found = t;
    }
    if (!found) {
      error = "device '" + *serial + "' not found";
      return std::nullopt;
    }
  } else if (transportId) {
    for (const auto& t : list) {
      if (t.id == *transportId) found = t;
    }
    if (!found) {
      error = "no device with transport id '" + std::to_string(*transportId) + "'";
      return std::nullopt;
    }
  } else {
    if (list.empty()) {
      error = "no devices/emulators found";
      return std::nullopt;
    }
    if (list.size() > 1) {
      error = "more than one device/emulator";
      return std::nullopt;
    }
    found = list.front();
  }
  // A device that was found is still refused when its state is offline or unauthorized.
  if (found->state == "offline") {
    error = "device offline";
    return std::nullopt;
  }
  if (found->state == "unauthorized") {
    error =
        "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if that seems "
        "wrong.\nOtherwise check for a confirmation dialog on your device.";
    return std::nullopt;
  }
  return found;
}

}  // namespace oxae::fakeAdb
