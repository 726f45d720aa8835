// The forward server: what the real adb server does for `adb forward tcp:...`. It listens
// on the PC port at once and accepts connections; each is connected to the phone side of
// the forward (phone_socket.h) and relayed both ways, or closed at once while nothing
// listens there, as adbd closes a stream it cannot open.
//
// One per state folder, started by the first forward that needs it and reached through
// forward-server.sock; its pid is in forward-server.pid and its notes in forward-server.log.
// It ends on kill-server, when its last listener is removed and its last relay is over,
// when the folder goes away, when the test process named in the folder's "owner" file has
// ended, or after ten minutes with nothing to do: a test that dies never leaves it behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <stdexcept>

#include "tests/support/fake-adb/fake_adb.h"
#include "tests/support/fake-adb/phone_socket.h"

extern char** environ;

namespace oxae::fakeAdb {
namespace {

using clock = std::chrono::steady_clock;

constexpr auto answerLimit = std::chrono::seconds(10);
constexpr auto idleLimit = std::chrono::minutes(10);
constexpr int tickMilliseconds = 250;
constexpr std::size_t bufferLimit = 1 << 16;

std::filesystem::path controlPath(const std::filesystem::path& folder) { return folder / "forward-server.sock"; }

std::string errorText() { return std::strerror(errno); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int connectUnix(const std::filesystem::path& path, bool nonBlocking) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int done = withUnixAddress(path, [&](const sockaddr* address, socklen_t size) { return ::connect(fd, address, size); });
  if (done != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::string selfExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) throw std::runtime_error("cannot find the fake-adb executable: " + errorText());
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Binds the control socket here, so it accepts before the server has even started, and
// hands it to a new `fake-adb --serve-forwards` in a session of its own.
void startServer(const std::filesystem::path& folder) {
  auto path = controlPath(folder);
  ::unlink(path.c_str());  // left by a server that was killed
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || withUnixAddress(path, [&](const sockaddr* a, socklen_t n) { return ::bind(fd, a, n); }) != 0 ||
      ::listen(fd, 16) != 0) {
    std::string why = errorText();
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on " + path.string() + ": " + why);
  }
  // Above the standard descriptors, so the child's dup2 to 3 always clears close-on-exec.
  int handed = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (handed < 0) throw std::runtime_error("cannot pass the control socket on: " + errorText());

  std::string program = selfExecutable();
  std::string log = (folder / "forward-server.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, handed, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A caller may run with signals ignored or blocked; the server must still end on SIGTERM.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char name[] = "fake-adb";
  char mode[] = "--serve-forwards";
  char* argv[] = {name, mode, nullptr};
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(handed);
  if (failed != 0) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot start the forward server: " + std::string(std::strerror(failed)));
  }
}

// Reads one answer line from the server.
std::string readAnswer(int fd, std::string& data) {
  auto deadline = clock::now() + answerLimit;
  while (data.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) throw std::runtime_error("the forward server did not answer in time (see forward-server.log)");
    pollfd ready{fd, POLLIN, 0};
    int n = ::poll(&ready, 1, static_cast<int>(left));
    if (n <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the forward server ended without answering (see forward-server.log)");
    data.append(buffer, static_cast<std::size_t>(got));
  }
  auto end = data.find('\n');
  std::string line = data.substr(0, end);
  data.erase(0, end + 1);
  return line;
}

// Waits until the server has closed its end: its descriptors close only as it exits.
void waitForEnd(int fd) {
  auto deadline = clock::now() + answerLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) throw std::runtime_error("the forward server did not end in time (see forward-server.log)");
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// ---- the server ----

struct listener {
  std::string listen;  // "tcp:PORT"
  std::string serial;
  std::string target;
  int fd = -1;
};

struct relay {
  int pc = -1;
  int phone = -1;
  std::string toPhone, toPc;
  bool pcEnded = false, phoneEnded = false;  // read end-of-stream
};

struct client {
  int fd = -1;
  std::string in;
};

long long processStart(const std::string& pid, char* state) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  // After the name: state is field 3, the start time field 22.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && state) *state = field.empty() ? '?' : field[0];
    if (index == 22) return std::stoll(field);
  }
  return -1;
}

class forwardServer {
 public:
  explicit forwardServer(std::filesystem::path folder) : folder_(std::move(folder)), state_(folder_) {}

  int run() {
    ::signal(SIGPIPE, SIG_IGN);
    struct stat info {};
    if (::fstat(3, &info) != 0 || !S_ISSOCK(info.st_mode)) {
      std::fputs("fake-adb --serve-forwards: descriptor 3 is not the control socket\n", stderr);
      return 1;
    }
    control_ = 3;
    setNonBlocking(control_);
    struct stat folderInfo {};
    if (::stat(folder_.c_str(), &folderInfo) != 0) return 1;
    folderInode_ = folderInfo.st_ino;
    struct stat controlInfo {};
    if (::stat(controlPath(folder_).c_str(), &controlInfo) == 0) controlInode_ = controlInfo.st_ino;
    {
      std::ofstream pidFile(folder_ / "forward-server.pid", std::ios::trunc);
      pidFile << ::getpid() << "\n";
    }
    readOwner();
    if (!ownerAlive()) {
      note("not started: the test process named in " + (folder_ / "owner").string() + " is not running");
      return 1;
    }
    note("started");
    lastActivity_ = clock::now();
    auto lastCheck = clock::now();
    for (;;) {
      if (ending_ && listeners_.empty() && relays_.empty()) break;
      pollOnce();
      if (stopNow_) break;
      if (clock::now() - lastCheck >= std::chrono::milliseconds(tickMilliseconds)) {
        lastCheck = clock::now();
        if (folderGone()) {
          // Nothing left to tidy: the folder and its files went with the test.
          return 0;
        }
        if (!ending_ && (!ownerAlive() || clock::now() - lastActivity_ > idleLimit)) {
          endOnItsOwn(!ownerAlive() ? "the test process that owns the folder has ended" : "idle for ten minutes");
        }
        if (ending_ && (!ownerAlive() || clock::now() - lastActivity_ > idleLimit)) break;
      }
    }
    note("ended");
    return 0;
  }

 private:
  void note(const std::string& text) {
    std::fprintf(stdout, "%lld forward server %d: %s\n", nowMilliseconds(), static_cast<int>(::getpid()), text.c_str());
    std::fflush(stdout);
  }

  void readOwner() {
    std::ifstream in(folder_ / "owner");
    std::string pid;
    long long start = -1;
    if (in >> pid >> start) {
      ownerPid_ = pid;
      ownerStart_ = start;
    }
  }

  bool ownerAlive() const {
    if (ownerPid_.empty()) return true;
    char state = '?';
    long long start = processStart(ownerPid_, &state);
    return start == ownerStart_ && state != 'Z' && state != 'X';
  }

  bool folderGone() const {
    struct stat info {};
    return ::stat(folder_.c_str(), &info) != 0 || info.st_ino != folderInode_;
  }

  // No more control requests: the path goes (only if it is still this server's), so the
  // next forward starts a new server; what is being relayed may finish.
  void retireControl() {
    if (control_ < 0) return;
    struct stat info {};
    auto path = controlPath(folder_);
    if (::stat(path.c_str(), &info) == 0 && info.st_ino == controlInode_) ::unlink(path.c_str());
    closeFd(control_);
    ending_ = true;
  }

  void closeListener(listener& l) {
    note("closed " + l.listen);
    closeFd(l.fd);
  }

  // Ending without being asked: under the folder lock, so no call is talking to this
  // server meanwhile, its forwards leave server.json with it. Tried again on the next
  // tick while a call holds the lock.
  void endOnItsOwn(const std::string& why) {
    bool done = state_.tryUpdateServer([&](json& server) {
      json kept = json::array();
      for (const auto& entry : server["forwards"]) {
        bool mine = false;
        for (const auto& l : listeners_) mine = mine || entry.value("listen", "") == l.listen;
        if (!mine) kept.push_back(entry);
      }
      server["forwards"] = kept;
      retireControl();
    });
    if (!done) return;
    note("ending: " + why);
    for (auto& l : listeners_) closeListener(l);
    listeners_.clear();
    for (auto& r : relays_) dropRelay(r);
    relays_.clear();
  }

  json openListener(const json& request) {
    std::string listen = request.value("listen", "");
    std::string serial = request.value("serial", "");
    std::string target = request.value("target", "");
    for (auto& l : listeners_) {
      if (l.listen == listen) {
        // adb rebinds an existing local port to the new target.
        l.serial = serial;
        l.target = target;
        note("rebound " + listen + " to " + serial + " " + target);
        return json{{"listen", listen}};
      }
    }
    std::string port = listen.substr(4);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
      return json{{"error", "cannot bind listener: bad port '" + port + "'"}};
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::string why = errorText();
      if (fd >= 0) ::close(fd);
      // A server started for this listener alone has nothing to serve.
      if (listeners_.empty()) retireControl();
      return json{{"error", "cannot bind listener: " + why}};
    }
    listener l{"tcp:" + std::to_string(ntohs(address.sin_port)), serial, target, fd};
    note("listening on " + l.listen + " for " + serial + " " + target);
    listeners_.push_back(l);
    return json{{"listen", l.listen}};
  }

  json keepListeners(const json& request) {
    std::vector<std::string> keep = request.value("listens", std::vector<std::string>{});
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (std::find(keep.begin(), keep.end(), it->listen) == keep.end()) {
        closeListener(*it);
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
    if (listeners_.empty()) retireControl();
    return json{{"ok", true}};
  }

  json answer(const json& request) {
    std::string op = request.value("op", "");
    if (op == "open") return openListener(request);
    if (op == "keep") return keepListeners(request);
    if (op == "stop") {
      note("stopping: kill-server");
      retireControl();
      stopNow_ = true;
      return json{{"ok", true}};
    }
    return json{{"error", "unknown request " + request.dump()}};
  }

  void serveClient(client& c) {
    char buffer[4096];
    ssize_t got = ::read(c.fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      closeFd(c.fd);
      return;
    }
    c.in.append(buffer, static_cast<std::size_t>(got));
    for (auto end = c.in.find('\n'); end != std::string::npos; end = c.in.find('\n')) {
      std::string line = c.in.substr(0, end);
      c.in.erase(0, end + 1);
      json reply;
      try {
        reply = answer(json::parse(line));
      } catch (const std::exception& e) {
        reply = json{{"error", e.what()}};
      }
      // The caller then waits for the end, so none outlives the call that ended it.
      if (stopNow_ || (ending_ && listeners_.empty() && relays_.empty())) reply["ending"] = true;
      // A short answer on a fresh local socket: the buffer always has room.
      std::string text = reply.dump() + "\n";
      if (::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) closeFd(c.fd);
      if (c.fd < 0 || stopNow_) return;
    }
  }

  void accepted(listener& l) {
    int pc = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (pc < 0) return;
    int phone = connectUnix(phoneSocketPath(folder_, l.serial, l.target), true);
    if (phone < 0) {
      // As adbd answers a stream it cannot open: the connection closes at once.
      note(l.listen + ": nothing listens on " + l.serial + " " + l.target + "; connection closed");
      ::close(pc);
      return;
    }
    note(l.listen + ": relaying to " + l.serial + " " + l.target);
    relays_.push_back(relay{pc, phone, "", "", false, false});
  }

  void dropRelay(relay& r) {
    closeFd(r.pc);
    closeFd(r.phone);
  }

  // Moves what is readable and writable on one relay; false when it is over.
  bool pump(relay& r, short pcEvents, short phoneEvents) {
    auto readInto = [](int fd, std::string& buffer, bool& ended) {
      char chunk[16384];
      ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, bufferLimit - buffer.size()));
      if (got > 0) buffer.append(chunk, static_cast<std::size_t>(got));
      if (got == 0) ended = true;
      return got >= 0 || errno == EAGAIN || errno == EINTR;
    };
    auto writeFrom = [](int fd, std::string& buffer) {
      ssize_t sent = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
      if (sent > 0) buffer.erase(0, static_cast<std::size_t>(sent));
      return sent >= 0 || errno == EAGAIN || errno == EINTR;
    };
    short readable = POLLIN | POLLHUP | POLLERR;
    if ((pcEvents & readable) && !r.pcEnded && r.toPhone.size() < bufferLimit && !readInto(r.pc, r.toPhone, r.pcEnded)) {
      return false;
    }
    if ((phoneEvents & readable) && !r.phoneEnded && r.toPc.size() < bufferLimit &&
        !readInto(r.phone, r.toPc, r.phoneEnded)) {
      return false;
    }
    if (!r.toPhone.empty() && !writeFrom(r.phone, r.toPhone)) return false;
    if (!r.toPc.empty() && !writeFrom(r.pc, r.toPc)) return false;
    // adb streams have no half-close: an end of stream from either side, once what came
    // before it is passed on, closes the whole connection, as adb's CLSE does.
    bool over = (r.pcEnded && r.toPhone.empty()) || (r.phoneEnded && r.toPc.empty());
    if (over) {
      if (!r.toPc.empty()) writeFrom(r.pc, r.toPc);
      if (!r.toPhone.empty()) writeFrom(r.phone, r.toPhone);
    }
    return !over;
  }

  void pollOnce() {
    std::vector<pollfd> fds;
    if (control_ >= 0) fds.push_back({control_, POLLIN, 0});
    std::size_t clientsAt = fds.size();
    for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    std::size_t listenersAt = fds.size();
    for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    std::size_t relaysAt = fds.size();
    for (const auto& r : relays_) {
      short pc = static_cast<short>((!r.pcEnded && r.toPhone.size() < bufferLimit ? POLLIN : 0) |
                                    (!r.toPc.empty() ? POLLOUT : 0));
      short phone = static_cast<short>((!r.phoneEnded && r.toPc.size() < bufferLimit ? POLLIN : 0) |
                                       (!r.toPhone.empty() ? POLLOUT : 0));
      // A descriptor with nothing to wait for is left out: a hung-up socket would wake poll
      // at once, every time.
      fds.push_back({pc ? r.pc : -1, pc, 0});
      fds.push_back({phone ? r.phone : -1, phone, 0});
    }
    int n = ::poll(fds.data(), fds.size(), tickMilliseconds);
    if (n <= 0) return;
    lastActivity_ = clock::now();

    std::size_t i = relaysAt;
    for (auto it = relays_.begin(); it != relays_.end(); i += 2) {
      if ((fds[i].revents || fds[i + 1].revents) && !pump(*it, fds[i].revents, fds[i + 1].revents)) {
        dropRelay(*it);
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }
    i = clientsAt;
    for (auto it = clients_.begin(); it != clients_.end(); ++i) {
      if (fds[i].revents) serveClient(*it);
      if (stopNow_) return;
      if (it->fd < 0) {
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    // Listeners closed by a request above are gone from the list; the rest keep their order.
    i = listenersAt;
    for (auto& l : listeners_) {
      while (i < relaysAt && fds[i].fd != l.fd) ++i;
      if (i < relaysAt && (fds[i].revents & POLLIN)) accepted(l);
    }
    if (clientsAt == 1 && control_ >= 0 && (fds[0].revents & POLLIN)) {
      int c = ::accept4(control_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) clients_.push_back(client{c, ""});
    }
  }

  std::filesystem::path folder_;
  stateFolder state_;
  int control_ = -1;
  ino_t folderInode_ = 0;
  ino_t controlInode_ = 0;
  std::string ownerPid_;
  long long ownerStart_ = -1;
  std::list<listener> listeners_;
  std::list<relay> relays_;
  std::list<client> clients_;
  clock::time_point lastActivity_;
  bool ending_ = false;  // no control socket any more: ends once nothing is relayed
  bool stopNow_ = false;
};

}  // namespace

json forwardServerRequest(const stateFolder& state, const json& request, bool start) {
  int fd = connectUnix(controlPath(state.folder()), false);
  if (fd < 0) {
    if (!start) return nullptr;
    startServer(state.folder());
    fd = connectUnix(controlPath(state.folder()), false);
    if (fd < 0) throw std::runtime_error("cannot reach the forward server: " + errorText());
  }
  std::string line = request.dump() + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = errorText();
      ::close(fd);
      throw std::runtime_error("cannot talk to the forward server: " + why);
    }
    sent += static_cast<std::size_t>(n);
  }
  try {
    std::string data;
    json answer = json::parse(readAnswer(fd, data));
    // A server that has nothing left to do has ended by the time the call returns.
    if (answer.value("ending", false)) waitForEnd(fd);
    ::close(fd);
    return answer;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void syncForwardServer(const stateFolder& state, const json& server, bool stop) {
  if (stop) {
    forwardServerRequest(state, json{{"op", "stop"}}, false);
    return;
  }
  json listens = json::array();
  for (const auto& entry : server["forwards"]) {
    std::string listen = entry.value("listen", "");
    if (listen.starts_with("tcp:")) listens.push_back(listen);
  }
  forwardServerRequest(state, json{{"op", "keep"}, {"listens", listens}}, false);
}

int serveForwards(const std::filesystem::path& folder) {
  // Descriptors a caller let leak into the fake would otherwise be held open here.
  ::close_range(4, ~0U, 0);
  auto absolute = std::filesystem::absolute(folder);
  if (::chdir("/") != 0) return 1;
  forwardServer server(absolute);
  return server.run();
}

}  // namespace oxae::fakeAdb
