/*
 * Gives tests control of the fake adb program: it creates a state folder, writes phone.json from
 * chained builder calls, and reads back server.json and the JSON-lines logs the program writes.
 * programRun starts the program with piped standard streams, then wait feeds stdin and collects
 * stdout and stderr until the process ends or a deadline passes. phoneSideSocket listens on a Unix
 * socket path under the state folder for connections that stand for the phone side. An owner file
 * records the test's pid and process start time.
 */
#include "tests/support/fake_adb_phone.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/files.h"
#include "base/hash.h"
#include "tests/support/fake-adb/phone_socket.h"

extern char** environ;

namespace oxae {
namespace {

using json = nlohmann::json;

// A missing file gives the default; a file that exists but does not parse throws.
json readJson(const std::filesystem::path& path, const json& empty) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return empty;
  return json::parse(in);
}

std::vector<json> readLines(const std::filesystem::path& path) {
  std::vector<json> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

// Closing leaves -1 behind, so calling this again on the same descriptor does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Field 22 of /proc/PID/stat: when the process started, which a reused pid does not share.
std::string processStart(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields are counted after the last ')', because the command name in parentheses may itself
  // contain spaces or parentheses; the first field after it is field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return field;
  }
  throw std::runtime_error("cannot read the start time of process " + pid);
}

}  // namespace

// Variables in environment replace inherited ones with the same name, and names in unset are
// dropped. The pipes are close-on-exec, so the child keeps only the dup2 copies as descriptors 0,
// 1 and 2.
programRun::programRun(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment, std::string input,
                       const std::vector<std::string>& unset)
    : input_(std::move(input)) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string variable = *entry;
    std::string name = variable.substr(0, variable.find('='));
    bool dropped = environment.contains(name);
    for (const auto& gone : unset) dropped = dropped || gone == name;
    if (!dropped) variables.push_back(variable);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // argv and envp point into words and variables, which must stay alive until posix_spawn returns.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // posix_spawn returns an error number rather than setting errno.
  int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (failed != 0) {
    pid_ = -1;
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    throw std::runtime_error("cannot start " + program.string());
  }
  ::fcntl(in_, F_SETFL, O_NONBLOCK);
}

// Kills and reaps a child that wait never collected, so no zombie is left behind.
programRun::~programRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

// Returns an empty result when no process is running. At the deadline the child is killed and
// timedOut is set, and output keeps being read for two more seconds.
programResult programRun::wait(std::chrono::milliseconds limit) {
  programResult result;
  if (pid_ <= 0) return result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // After a kill the pipes still have to drain; a grandchild holding them is not waited for.
  auto drainUntil = deadline + std::chrono::seconds(2);
  std::size_t written = 0;
  // With no input, stdin is closed at once so the child sees end-of-file.
  if (input_.empty()) closeFd(in_);
  while (out_ >= 0 || err_ >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (!result.timedOut && now >= deadline) {
      ::kill(pid_, SIGKILL);
      result.timedOut = true;
      closeFd(in_);
    }
    if (result.timedOut && now >= drainUntil) break;
    auto until = result.timedOut ? drainUntil : deadline;
    // The extra millisecond stops the truncation to whole milliseconds from waking poll just
    // before the deadline and spinning.
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    // poll ignores negative descriptors, so closed streams drop out of the set without rebuilding
    // it.
    pollfd fds[3] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 3, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (in_ >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t sent = ::write(in_, input_.data() + written, input_.size() - written);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      // A hard write error such as a closed reader marks all input as sent, so stdin gets closed.
      if (sent < 0 && errno != EAGAIN && errno != EINTR) written = input_.size();
      if (written >= input_.size()) closeFd(in_);
    }
    for (auto [index, fd, sink] : {std::tuple{1, &out_, &result.out}, std::tuple{2, &err_, &result.err}}) {
      if (*fd < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = ::read(*fd, buffer, sizeof buffer);
      if (got > 0) {
        sink->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(*fd);
      }
    }
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  // A program may close its outputs before it ends.
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (ended < 0 && errno != EINTR) break;
    if (!result.timedOut && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      result.timedOut = true;
    }
    ::usleep(2000);
  }
  pid_ = -1;
  return result;
}

// Removes any stale socket file first, because bind fails on an existing path. The backlog is 16.
phoneSideSocket::phoneSideSocket(std::filesystem::path path) : path_(std::move(path)) {
  std::filesystem::create_directories(path_.parent_path());
  std::filesystem::remove(path_);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto bound = fakeAdb::withUnixAddress(path_, [&](const sockaddr* address, socklen_t size) {
    return ::bind(fd_, address, size);
  });
  if (fd_ < 0 || bound != 0 || ::listen(fd_, 16) != 0) {
    std::string why = std::strerror(errno);
    closeFd(fd_);
    throw std::runtime_error("cannot listen on " + path_.string() + ": " + why);
  }
}

phoneSideSocket::~phoneSideSocket() {
  closeFd(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// Retries poll after EINTR with the remaining time recomputed. Returns -1 on timeout or error;
// otherwise the accepted descriptor belongs to the caller.
int phoneSideSocket::accept(std::chrono::milliseconds limit) const {
  pollfd ready{fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (n == 0 || errno != EINTR) return -1;
  }
}

// The folder name combines the pid and a random number so parallel tests do not collide; owned_
// makes the destructor delete it.
fakeAdbPhone::fakeAdbPhone() : owned_(true) {
  std::random_device random;
  auto name = "fake-adb-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  folder_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(folder_);
  ownedBy(::getpid());
}

// Reuses an existing folder and loads its phone.json; the folder is not owned, so the destructor
// leaves it in place.
fakeAdbPhone::fakeAdbPhone(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  phone_ = readJson(folder_ / "phone.json", json::object());
  ownedBy(::getpid());
}

void fakeAdbPhone::ownedBy(pid_t owner) const {
  std::string pid = std::to_string(owner);
  // The owner file holds "pid start", and the start time tells this process apart from a later one
  // that reuses the pid.
  auto written = writeFileAtomic(folder_ / "owner", pid + " " + processStart(pid) + "\n");
  if (!written) throw std::runtime_error(written.error().text);
}

fakeAdbPhone::~fakeAdbPhone() {
  if (!owned_) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path fakeAdbPhone::program() { return FAKE_ADB_PROGRAM; }

std::map<std::string, std::string> fakeAdbPhone::environment() const {
  return {{"FAKE_ADB_STATE", folder_.string()}, {"PHONE_ADB", program().string()}};
}

// Each builder saves immediately, so a program started afterwards sees every change.
void fakeAdbPhone::save() const {
  auto written = writeFileAtomic(folder_ / "phone.json", phone_.dump(2) + "\n");
  if (!written) throw std::runtime_error(written.error().text);
}

fakeAdbPhone& fakeAdbPhone::endpoint(const std::string& address, const std::string& connect) {
  phone_["endpoints"][address]["connect"] = connect;
  save();
  return *this;
}

fakeAdbPhone& fakeAdbPhone::pairing(const std::string& address, const std::string& code, const std::string& guid) {
  phone_["pairing"][address] = json{{"code", code}, {"guid", guid}};
  save();
  return *this;
}

fakeAdbPhone& fakeAdbPhone::mdns(const std::string& instance, const std::string& type, const std::string& address) {
  phone_["mdns"].push_back(json{{"instance", instance}, {"type", type}, {"endpoint", address}});
  save();
  return *this;
}

// Finds an app by package, or appends one whose label defaults to the package name.
json& fakeAdbPhone::appEntry(const std::string& package) {
  for (auto& app : phone_["apps"]) {
    if (app.value("package", "") == package) return app;
  }
  phone_["apps"].push_back(json{{"label", package}, {"package", package}});
  return phone_["apps"].back();
}

json& fakeAdbPhone::app(const std::string& label, const std::string& package, bool system) {
  json& entry = appEntry(package);
  entry["label"] = label;
  entry["system"] = system;
  save();
  return entry;
}

fakeAdbPhone& fakeAdbPhone::icon(const std::string& package, std::string_view png) {
  appEntry(package)["icon"] = base64Encode(png);
  save();
  return *this;
}

fakeAdbPhone& fakeAdbPhone::iconError(const std::string& package, const std::string& message) {
  appEntry(package)["iconError"] = message;
  save();
  return *this;
}

fakeAdbPhone& fakeAdbPhone::battery(int level, int scale, int status) {
  phone_["battery"] = json{{"level", level}, {"scale", scale}, {"status", status}};
  save();
  return *this;
}

fakeAdbPhone& fakeAdbPhone::shell(const std::string& line, const std::string& out, const std::string& err, int exit) {
  phone_["shell"][line] = json{{"stdout", out}, {"stderr", err}, {"exit", exit}};
  save();
  return *this;
}

fakeAdbPhone& fakeAdbPhone::fault(const json& fault) {
  phone_["faults"].push_back(fault);
  save();
  return *this;
}

// Defaults apply only when server.json is missing; members missing from an existing file are not
// filled in.
json fakeAdbPhone::server() const {
  return readJson(folder_ / "server.json", json{{"running", false},
                                                {"transports", json::array()},
                                                {"nextTransportId", 1},
                                                {"paired", json::array()},
                                                {"forwards", json::array()},
                                                {"reverses", json::array()}});
}

std::vector<std::string> fakeAdbPhone::connected() const {
  std::vector<std::string> serials;
  json state = server();
  for (const auto& entry : state["transports"]) serials.push_back(entry.value("serial", ""));
  return serials;
}

std::vector<std::string> fakeAdbPhone::paired() const {
  std::vector<std::string> addresses;
  json state = server();
  for (const auto& entry : state["paired"]) addresses.push_back(entry.value("endpoint", ""));
  return addresses;
}

// Takes the next transport id and advances it, so nextTransportId 3 gives the new transport id 3
// and stores 4. Serial and endpoint are both the address.
void fakeAdbPhone::connectNow(const std::string& address) {
  json state = server();
  state["running"] = true;
  long long id = state.value("nextTransportId", 1LL);
  state["nextTransportId"] = id + 1;
  state["transports"].push_back(json{{"serial", address}, {"endpoint", address}, {"id", id}});
  auto written = writeFileAtomic(folder_ / "server.json", state.dump(2) + "\n");
  if (!written) throw std::runtime_error(written.error().text);
}

std::vector<fakeAdbCall> fakeAdbPhone::calls() const {
  std::vector<fakeAdbCall> list;
  for (const auto& line : readLines(folder_ / "calls.jsonl")) {
    // args must be present; stdin and time default to "" and 0.
    list.push_back({line["args"].get<std::vector<std::string>>(), line.value("stdin", ""), line.value("time", 0LL)});
  }
  return list;
}

std::vector<json> fakeAdbPhone::commands() const { return readLines(folder_ / "phone-commands.jsonl"); }

std::filesystem::path fakeAdbPhone::phoneSocket(const std::string& serial, const std::string& remote) const {
  return fakeAdb::phoneSocketPath(folder_, serial, remote);
}

std::unique_ptr<phoneSideSocket> fakeAdbPhone::listen(const std::string& serial, const std::string& remote) const {
  return std::make_unique<phoneSideSocket>(phoneSocket(serial, remote));
}

pid_t fakeAdbPhone::forwardServer() const {
  std::ifstream in(folder_ / "forward-server.pid");
  long long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  // Gone, ended and not yet reaped by whoever adopted it, or the pid now someone else's:
  // not running.
  std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
  std::string words((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
  // A pid whose command line lacks --serve-forwards is treated as reused by another process.
  if (words.find("--serve-forwards") == std::string::npos) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 0;
  // The process state letter follows ") " after the command name; Z or X means ended, so 0 is
  // returned.
  char state = text[paren + 2];
  return state == 'Z' || state == 'X' ? 0 : static_cast<pid_t>(pid);
}

std::vector<fakeAdbPush> fakeAdbPhone::pushes() const {
  std::vector<fakeAdbPush> list;
  for (const auto& line : readLines(folder_ / "pushed.jsonl")) {
    list.push_back({line.value("serial", ""), line.value("local", ""), line.value("remote", ""),
                    line.value("size", std::uint64_t{0}), line.value("sha256", "")});
  }
  return list;
}

std::vector<json> fakeAdbPhone::installs() const { return readLines(folder_ / "installs.jsonl"); }

programResult fakeAdbPhone::run(const std::vector<std::string>& args, const std::string& input,
                                std::chrono::milliseconds limit) const {
  // Only FAKE_ADB_STATE is set, and ANDROID_SERIAL is removed from the inherited environment, so a
  // value from the test's environment cannot pick the device.
  programRun started(program(), args, {{"FAKE_ADB_STATE", folder_.string()}}, input, {"ANDROID_SERIAL"});
  return started.wait(limit);
}

std::string fakeAdbPhone::tinyPng() {
  static const char bytes[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
      "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x50\x48\x58\xf0\x1f\x00\x03\xe4\x02\x20"
      "\xa4\xd8\x1c\xcc\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  // Subtracting one drops the literal's terminating NUL, and the explicit length keeps any
  // embedded zero bytes.
  return std::string(bytes, sizeof bytes - 1);
}

}  // namespace oxae
