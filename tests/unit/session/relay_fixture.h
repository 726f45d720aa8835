/*
 * Runs the relay script under node as a child process on a loopback port, with its own temporary
 * data folder, and learns the relay's URL and CA file path from lines the child prints on stdout.
 * The constructor does all the work; when both values did not arrive, url or caFile stays empty
 * and reason says why. The destructor terminates and reaps the child, closes the pipe and removes
 * the folder. signalingURL turns the https URL into its WebSocket endpoint.
 */
#pragma once
// The real relay (tools/local-relay.mjs in workerd) on a free loopback port, with a
// temporary data folder for its CA, started once per test process.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace oxae::testing {

// Binds a loopback socket to port 0 so the kernel picks a free port, reads that port back, and
// closes the socket so the relay can bind it.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class localRelay {
 public:
  // Empty url when the relay did not come up; reason says why.
  localRelay(const std::string& serverKey) {
    // The folder name carries the process ID, so test processes running side by side get separate
    // folders.
    folder_ = std::filesystem::temp_directory_path() / ("oxae-session-relay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the copy that dup2 places on the
    // child's stdout.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      reason = "pipe failed";
      return;
    }
    // The three variables are dropped from the inherited environment and added once below, so the
    // child sees only these values for them.
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      if (text.starts_with("RELAY_PORT=") || text.starts_with("XDG_DATA_HOME=") || text.starts_with("SERVER_KEY="))
        continue;
      env.push_back(text);
    }
    env.push_back("RELAY_PORT=" + std::to_string(freePort()));
    env.push_back("XDG_DATA_HOME=" + folder_.string());
    env.push_back("SERVER_KEY=" + serverKey);
    std::vector<char*> envp;
    for (auto& text : env) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string script = std::string(OXAE_SOURCE_DIR) + "/tools/local-relay.mjs";
    std::string node = "node";
    char* argv[] = {node.data(), script.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
      ::close(pipeFds[0]);
      pid_ = 0;
      reason = "cannot start node";
      return;
    }
    out_ = pipeFds[0];
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads stdout in 500 ms polls for up to 60 s, splitting out whole lines; a line starting with
    // relay: gives the URL, and one starting with ca: gives the CA file.
    while ((url.empty() || caFile.empty()) && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{out_, POLLIN, 0};
      if (::poll(&waiting, 1, 500) <= 0) continue;
      char chunk[512];
      auto got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line.starts_with("relay: ")) url = line.substr(7);
        if (line.starts_with("ca: ")) caFile = line.substr(4);
      }
    }
    if (url.empty() || caFile.empty()) reason = "the relay printed no address";
  }

  ~localRelay() {
    // pid_ stays set even when no address arrived, so a child that was started is terminated and
    // reaped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // wss://127.0.0.1:port/ws
  std::string signalingURL() const { return "wss://" + url.substr(std::string("https://").size()) + "/ws"; }

  std::string url;
  std::string caFile;
  std::string reason;

 private:
  // 0 means no child was started; out_ is -1 while no pipe is held.
  pid_t pid_ = 0;
  int out_ = -1;
  std::filesystem::path folder_;
};

}  // namespace oxae::testing
