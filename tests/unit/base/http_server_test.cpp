// The HTTP server over loopback: slow handlers never hold up others, close ends every
// connection at once, and what runs after a reply waits for nobody.
#include "base/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/http_client.h"

namespace oxae {
namespace {
using namespace std::chrono_literals;

// Handlers that call enter() block there until open(); the test watches how many arrived.
// The waits are bounded only so a broken server fails the test instead of hanging it.
class gate {
 public:
  void enter() {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitArrived(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// What happened, in the order it happened, across all threads.
class eventLog {
 public:
  void add(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int count(const std::string& event) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  bool waitCount(const std::string& event, int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return std::count(events_.begin(), events_.end(), event) >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class HttpServer : public ::testing::Test {
 protected:
  void serve(httpServer::handler h) {
    auto listening = httpServer::listen("127.0.0.1", 0, httpLimits{});
    ASSERT_TRUE(listening) << listening.error().text;
    server = std::move(*listening);
    serving = std::thread([this, h = std::move(h)] {
      server->serve(h);
      log.add("serve returned");
    });
  }

  // Calls on connections of their own, each on its own thread.
  void callInBackground(const std::string& method, const std::string& path) {
    clients.emplace_back([this, method, path] {
      auto answer = httpCall(method, "127.0.0.1", server->port(), path, {}, "{}", 90s);
      log.add(answer ? "answered " + std::to_string(answer->status) : "failed");
    });
  }

  void TearDown() override {
    slow.open();
    if (server) server->close();
    for (auto& client : clients) client.join();
    if (serving.joinable()) serving.join();
  }

  gate slow;
  eventLog log;
  std::unique_ptr<httpServer> server;
  std::thread serving;
  std::vector<std::thread> clients;
};

// Starts and stops may block for seconds; the page's health probe must still get through.
TEST_F(HttpServer, HealthAnswersWhileEightStartsAndStopsAreBlocked) {
  serve([this](const httpRequest& request) {
    if (request.path == "/api/start" || request.path == "/api/stop") {
      slow.enter();
      return routeReply{200, "application/json", "{}", {}, {}};
    }
    return routeReply{200, "application/json", R"({"app":"Corvane"})", {}, {}};
  });
  for (int i = 0; i < 4; ++i) {
    callInBackground("POST", "/api/start");
    callInBackground("POST", "/api/stop");
  }
  ASSERT_TRUE(slow.waitArrived(8, 20s)) << "only " << slow.arrived() << " of 8 handlers started";

  auto health = httpCall("GET", "127.0.0.1", server->port(), "/api/health", {}, "", 20s);
  ASSERT_TRUE(health) << health.error().text;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"app":"Corvane"})");
  log.add("health answered");

  slow.open();
  ASSERT_TRUE(log.waitCount("answered 200", 8, 30s));
  auto events = log.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "health answered") << "a slow call ended before health was answered";
}

// Closing does not wait for requests in flight: their connections end at once, while serve
// returns only after their handlers did (the handlers may still use what the server's owner
// holds).
TEST_F(HttpServer, CloseEndsConnectionsAtOnceAndServeOutlastsRunningHandlers) {
  std::atomic<int> returned = 0;
  serve([this, &returned](const httpRequest&) {
    slow.enter();
    log.add("handler returned");
    ++returned;
    return routeReply{200, "text/plain", "late", {}, {}};
  });
  for (int i = 0; i < 3; ++i) callInBackground("POST", "/api/stop");
  ASSERT_TRUE(slow.waitArrived(3, 20s));
  const auto port = server->port();

  server->close();
  ASSERT_TRUE(log.waitCount("failed", 3, 20s)) << "open connections were not closed";
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(log.count("serve returned"), 0);

  slow.open();
  serving.join();
  auto events = log.events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events.back(), "serve returned");
  EXPECT_EQ(log.count("handler returned"), 3);
  EXPECT_EQ(log.count("answered 200"), 0);

  // A closed server accepts nothing more.
  EXPECT_FALSE(httpCall("GET", "127.0.0.1", port, "/", {}, "", 5s));
}

// Work after the reply (the page's exit) runs once the reply is out, and while it runs the
// server answers others. A handler that throws answers 500 and the server keeps serving.
TEST_F(HttpServer, AfterWriteRunsAfterTheReplyAndThrowingHandlersAnswer500) {
  serve([this](const httpRequest& request) {
    if (request.path == "/throw") throw std::runtime_error("broken handler");
    if (request.path != "/exit") return routeReply{200, "text/plain", "ok", {}, {}};
    routeReply reply{200, "text/plain", "stopping", {}, {}};
    reply.afterWrite = [this] {
      log.add("after write started");
      slow.enter();
      log.add("after write ended");
    };
    return reply;
  });
  auto exit = httpCall("POST", "127.0.0.1", server->port(), "/exit", {}, "", 20s);
  ASSERT_TRUE(exit) << exit.error().text;
  EXPECT_EQ(exit->body, "stopping");
  ASSERT_TRUE(slow.waitArrived(1, 20s)) << "the work after the reply never ran";

  auto other = httpCall("GET", "127.0.0.1", server->port(), "/", {}, "", 20s);
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(other->body, "ok");

  auto thrown = httpCall("GET", "127.0.0.1", server->port(), "/throw", {}, "", 20s);
  ASSERT_TRUE(thrown) << thrown.error().text;
  EXPECT_EQ(thrown->status, 500);
  auto after = httpCall("GET", "127.0.0.1", server->port(), "/", {}, "", 20s);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->body, "ok");

  slow.open();
  ASSERT_TRUE(log.waitCount("after write ended", 1, 20s));
  EXPECT_EQ(log.count("after write started"), 1);
}

}  // namespace
}  // namespace oxae
