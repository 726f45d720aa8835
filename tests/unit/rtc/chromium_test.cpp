// Our answering peer against Debian's Chromium as the viewer, on loopback only. The
// page is served by a tiny HTTP server in this test; it posts its offer and gets our
// answer back, then reports what it saw through the same server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "rtc/peer_connection.h"

extern char** environ;

namespace oxae {
namespace {

using namespace std::chrono_literals;

constexpr const char* chromiumPath = "/usr/bin/chromium";

constexpr const char* page = R"html(<!doctype html>
<meta charset="utf-8">
<title>viewer</title>
<script>
const report = (text) => fetch('/report', {method: 'POST', body: text});
const pattern = (size, seed) => {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (seed + i * 31 + (i >> 8)) & 255;
  return bytes;
};
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

(async () => {
  const pc = new RTCPeerConnection();
  const control = pc.createDataChannel('control');
  const frames = pc.createDataChannel('frames', {ordered: false, maxRetransmits: 1});
  const audio = pc.createDataChannel('audio', {ordered: false, maxRetransmits: 0});
  let open = 0;
  for (const channel of [control, frames, audio]) {
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      if (++open !== 3) return;
      report('open');
      control.send('hello from the viewer');
      control.send(pattern(16020, 3));
    };
    channel.onclose = () => report('closed:' + channel.label);
  }
  control.onmessage = (event) => {
    if (typeof event.data === 'string') {
      if (event.data === 'hang up') { pc.close(); report('hung up'); return; }
      report('text:' + event.data);
      return;
    }
    report('control-binary:' + same(new Uint8Array(event.data), pattern(16020, 9)));
  };
  frames.onmessage = (event) => report('frames-binary:' + same(new Uint8Array(event.data), pattern(16020, 5)));

  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
  });
  const answer = await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp});
  if (!answer.ok) { report('answer failed'); return; }
  await pc.setRemoteDescription({type: 'answer', sdp: await answer.text()});
})().catch((e) => report('error:' + e));
</script>
)html";

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return bytes;
}

// Just enough HTTP/1.1 for one page, one offer and a stream of reports.
class pageServer {
 public:
  using offerHandler = std::function<std::string(const std::string&)>;

  explicit pageServer(offerHandler onOffer) : onOffer_(std::move(onOffer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~pageServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  int port() const { return port_; }

  bool waitReport(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reports_.contains(text); });
  }

  std::set<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string request;
    char buffer[8192];
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
      headerEnd = request.find("\r\n\r\n");
    }
    std::size_t length = 0;
    std::string lower = request.substr(0, headerEnd);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    while (request.size() < headerEnd + 4 + length) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string body = request.substr(headerEnd + 4, length);
    std::string target = request.substr(0, request.find("\r\n"));

    std::string status = "200 OK", type = "text/plain", reply;
    if (target.starts_with("GET / ")) {
      type = "text/html; charset=utf-8";
      reply = page;
    } else if (target.starts_with("POST /offer ")) {
      reply = onOffer_(body);
      if (reply.empty()) status = "500 Internal Server Error";
    } else if (target.starts_with("POST /report ")) {
      std::lock_guard lock(mu_);
      reports_.insert(body);
      cv_.notify_all();
    } else {
      status = "404 Not Found";
    }
    std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(reply.size()) +
                           "\r\nConnection: close\r\n\r\n" + reply;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  offerHandler onOffer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> reports_;
};

// Headless Chromium in a process group of its own, ended with the group.
class chromium {
 public:
  explicit chromium(const std::string& url) {
    profile_ = std::filesystem::temp_directory_path() / ("oxae-chromium-" + std::to_string(::getpid()));
    std::filesystem::create_directories(profile_);
    std::vector<std::string> args = {chromiumPath,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--user-data-dir=" + profile_.string(),
                                     "--allow-loopback-in-peer-connection",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     url};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, chromiumPath, &files, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
  }

  ~chromium() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }

  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path profile_;
};

struct hostSide {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, dataChannelPtr> channels;
  std::set<std::string> arrivedOpen;
  std::set<std::string> opened;
  std::vector<std::pair<bool, std::string>> control;
  std::vector<connectionState> states;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
};

TEST(chromiumViewer, channelsMessagesPairAndClose) {
  if (::access(chromiumPath, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";

  hostSide host;
  std::shared_ptr<peerConnection> peer;
  pageServer server([&](const std::string& offer) -> std::string {
    auto made = newPeerConnection(rtcConfiguration{});
    if (!made) return "";
    peer = *made;
    peer->onStateChange([&](connectionState state) {
      std::lock_guard lock(host.mu);
      host.states.push_back(state);
      host.cv.notify_all();
    });
    peer->onDataChannel([&](dataChannelPtr channel) {
      auto label = channel->label();
      std::lock_guard lock(host.mu);
      if (channel->readyState() == channelState::open) host.arrivedOpen.insert(label);
      host.channels[label] = channel;
      channel->onOpen([&, label] {
        std::lock_guard lock(host.mu);
        host.opened.insert(label);
        host.cv.notify_all();
      });
      if (label == "control") {
        channel->onMessage([&](bool text, std::string_view data) {
          std::lock_guard lock(host.mu);
          host.control.emplace_back(text, std::string(data));
          host.cv.notify_all();
        });
      }
    });
    if (!peer->setRemoteOffer(context::background(), offer)) return "";
    auto answer = peer->createAnswer(context::background());
    return answer ? *answer : "";
  });
  chromium browser("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(browser.running());

  ASSERT_TRUE(server.waitReport("open", 30s)) << "reports: " << server.reports().size();
  ASSERT_TRUE(host.waitFor([&] { return host.opened.size() == 3; }, 10s));
  {
    std::lock_guard lock(host.mu);
    // Browser-made channels are already open when they reach us.
    EXPECT_EQ(host.arrivedOpen, (std::set<std::string>{"control", "frames", "audio"}));
  }

  ASSERT_TRUE(host.waitFor([&] { return host.control.size() == 2; }, 10s));
  {
    std::lock_guard lock(host.mu);
    EXPECT_TRUE(host.control[0].first);
    EXPECT_EQ(host.control[0].second, "hello from the viewer");
    EXPECT_FALSE(host.control[1].first);
    auto expected = pattern(16020, 3);
    EXPECT_EQ(host.control[1].second, std::string(expected.begin(), expected.end()));
  }

  dataChannelPtr control, frames;
  {
    std::lock_guard lock(host.mu);
    control = host.channels["control"];
    frames = host.channels["frames"];
  }
  ASSERT_TRUE(control->sendText("hello from the host").has_value());
  ASSERT_TRUE(control->sendBinary(pattern(16020, 9)).has_value());
  ASSERT_TRUE(frames->sendBinary(pattern(16020, 5)).has_value());
  EXPECT_TRUE(server.waitReport("text:hello from the host", 10s));
  EXPECT_TRUE(server.waitReport("control-binary:true", 10s));
  EXPECT_TRUE(server.waitReport("frames-binary:true", 10s));

  ASSERT_TRUE(host.waitFor(
      [&] { return std::count(host.states.begin(), host.states.end(), connectionState::connected) > 0; }, 10s));
  auto pair = peer->selectedPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->localType, "host");
  // Inside the namespace Chromium offers no candidate of its own; ICE then learns
  // its address from its checks (peer-reflexive). Either way the pair is direct.
  EXPECT_TRUE(pair->remoteType == "host" || pair->remoteType == "prflx") << pair->remoteType;

  // Closing our peer closes the browser's channels at once.
  peer->close();
  for (const char* label : {"control", "frames", "audio"}) {
    EXPECT_TRUE(server.waitReport(std::string("closed:") + label, 15s)) << label;
  }
}

// The viewer hanging up is noticed through its channels and the connection state,
// long before ICE would give up on its own.
TEST(chromiumViewer, viewerHangingUpIsNoticed) {
  if (::access(chromiumPath, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";

  hostSide host;
  std::shared_ptr<peerConnection> peer;
  std::set<std::string> closedHere;
  pageServer server([&](const std::string& offer) -> std::string {
    auto made = newPeerConnection(rtcConfiguration{});
    if (!made) return "";
    peer = *made;
    peer->onStateChange([&](connectionState state) {
      std::lock_guard lock(host.mu);
      host.states.push_back(state);
      host.cv.notify_all();
    });
    peer->onDataChannel([&](dataChannelPtr channel) {
      auto label = channel->label();
      channel->onClose([&, label] {
        std::lock_guard lock(host.mu);
        closedHere.insert(label);
        host.cv.notify_all();
      });
      std::lock_guard lock(host.mu);
      host.channels[label] = channel;
      host.cv.notify_all();
    });
    if (!peer->setRemoteOffer(context::background(), offer)) return "";
    auto answer = peer->createAnswer(context::background());
    return answer ? *answer : "";
  });
  chromium browser("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(server.waitReport("open", 30s));
  ASSERT_TRUE(host.waitFor([&] { return host.channels.size() == 3; }, 10s));

  dataChannelPtr control;
  {
    std::lock_guard lock(host.mu);
    control = host.channels["control"];
  }
  ASSERT_TRUE(control->sendText("hang up").has_value());
  ASSERT_TRUE(server.waitReport("hung up", 10s));
  EXPECT_TRUE(host.waitFor([&] { return closedHere.size() == 3; }, 10s));
  EXPECT_EQ(control->readyState(), channelState::closed);
  EXPECT_FALSE(control->sendText("anyone there?").has_value());
  EXPECT_TRUE(host.waitFor(
      [&] {
        return std::any_of(host.states.begin(), host.states.end(), [](connectionState s) {
          return s == connectionState::disconnected || s == connectionState::failed || s == connectionState::closed;
        });
      },
      10s));
  peer->close();
}

}  // namespace
}  // namespace oxae
