// The HTTP server over loopback: slow handlers never hold up others, close ends every
// connection at once, and what runs after a reply waits for nobody.
#include "base/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/asio.h"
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

// Sends raw bytes on a connection of its own while reading the answer until the server
// closes; what was read by then (the bound only keeps a broken server from hanging us).
struct rawAnswer {
  std::string text;
  bool closed = false;  // the server ended the connection
  int status() const { return text.size() >= 12 ? std::stoi(text.substr(9, 3)) : 0; }
};

// halfClose false: the socket stays open for writing, as a client still to send its body's
// rest would keep it.
rawAnswer rawCall(std::uint16_t port, const std::string& request, std::chrono::seconds limit = 20s, bool halfClose = true) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  rawAnswer answer;
  std::string chunk(4096, '\0');
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      answer.text.append(chunk, 0, n);
      if (ec) {
        answer.closed = true;
        return;
      }
      readMore();
    });
  };
  // Half-closing after the request tells the server nothing more comes.
  asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    if (halfClose) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  });
  readMore();
  io.run_for(limit);
  return answer;
}

std::string chunked(const std::vector<std::size_t>& sizes) {
  std::string body;
  for (auto size : sizes) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    body += line + std::string(size, 'c') + "\r\n";
  }
  return body + "0\r\n\r\n";
}

class HttpServer : public ::testing::Test {
 protected:
  void serve(httpServer::handler h, httpLimits limits = {}) {
    auto listening = httpServer::listen("127.0.0.1", 0, limits);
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

// The body limit decided from the head: bodies up to it reach the handler whole; a longer
// one, declared or chunked, is answered 413 by the server without the handler and without
// waiting for the rest, and the connection ends. A client that sends the whole refused body
// before it reads still gets the answer.
TEST_F(HttpServer, BodyLimitFromTheHeadRefusesLongerBodiesWith413) {
  std::atomic<int> handled = 0;
  std::mutex seenMu;
  std::vector<std::string> seenPaths;
  httpLimits limits;
  limits.bodyLimitFor = [&](const httpRequest& head) -> std::size_t {
    {
      std::lock_guard lock(seenMu);
      seenPaths.push_back(head.path);
    }
    EXPECT_TRUE(head.body.empty());
    return std::stoul(head.header("X-Limit").value_or("0"));
  };
  serve(
      [&](const httpRequest& request) {
        ++handled;
        return routeReply{200, "text/plain", std::to_string(request.body.size()) + (request.bodyTooLarge ? " cut" : ""), {}, {}};
      },
      limits);

  struct bodyCase {
    const char* name;
    std::string framing;  // the header that frames the body
    std::string body;     // sent after the head; may be shorter than declared
    int status;
    std::string answer;   // the handler's answer, for 200
  };
  const std::string sixteen(16, 'b');
  const std::vector<bodyCase> cases = {
      {"declared under the limit", "Content-Length: 15", std::string(15, 'b'), 200, "15"},
      {"declared at the limit", "Content-Length: 16", sixteen, 200, "16"},
      {"declared over the limit, body sent", "Content-Length: 17", std::string(17, 'b'), 413, ""},
      {"declared over the limit, body never sent", "Content-Length: 1000000", "", 413, ""},
      {"declared far over the limit, all of it sent", "Content-Length: 1048576", std::string(1048576, 'b'), 413, ""},
      {"chunked under the limit", "Transfer-Encoding: chunked", chunked({8, 7}), 200, "15"},
      {"chunked at the limit", "Transfer-Encoding: chunked", chunked({8, 8}), 200, "16"},
      {"chunked growing past the limit", "Transfer-Encoding: chunked", chunked({8, 8, 1}), 413, ""},
      {"one chunk over the limit", "Transfer-Encoding: chunked", chunked({4096}), 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    auto answer = rawCall(server->port(), "POST /upload?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 16\r\n" + c.framing +
                                              "\r\nConnection: keep-alive\r\n\r\n" + c.body);
    ASSERT_EQ(answer.status(), c.status) << answer.text.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(handled, before + 1);
      EXPECT_TRUE(answer.text.ends_with("\r\n\r\n" + c.answer)) << answer.text;
    } else {
      EXPECT_EQ(handled, before) << "the handler saw a refused body";
      EXPECT_NE(answer.text.find("Connection: close"), std::string::npos);
      EXPECT_TRUE(answer.closed) << "the connection stayed open after 413";
    }
  }
  std::lock_guard lock(seenMu);
  ASSERT_FALSE(seenPaths.empty());
  EXPECT_EQ(seenPaths.front(), "/upload");
}

// Without the hook the server keeps its old way: the handler gets the request, its body cut
// at bodyBytes and flagged, and answers itself.
TEST_F(HttpServer, WithoutTheHookALongBodyReachesTheHandlerFlagged) {
  httpLimits limits;
  limits.bodyBytes = 16;
  serve(
      [](const httpRequest& request) {
        return routeReply{200, "text/plain", std::to_string(request.body.size()) + (request.bodyTooLarge ? " cut" : ""), {}, {}};
      },
      limits);
  struct bodyCase {
    const char* name;
    std::string framing;
    std::string body;
    std::string answer;
  };
  const std::vector<bodyCase> cases = {
      {"declared at the limit", "Content-Length: 16", std::string(16, 'b'), "16"},
      {"declared over the limit", "Content-Length: 17", std::string(17, 'b'), "0 cut"},
      {"chunked over the limit", "Transfer-Encoding: chunked", chunked({8, 8, 1}), "16 cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rawCall(server->port(), "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.framing + "\r\n\r\n" + c.body, 5s);
    ASSERT_EQ(answer.status(), 200) << answer.text;
    EXPECT_NE(answer.text.find(c.answer), std::string::npos) << answer.text;
  }
}

// The head decides first: a reply from answerFromHead goes out at once, without the
// handler and without waiting for a body the request declares; a request it lets through
// reaches bodyLimitFor and the handler as before. A request without a body keeps its
// connection.
TEST_F(HttpServer, AnswerFromHeadRepliesBeforeAnyBodyIsRead) {
  std::atomic<int> handled = 0;
  std::atomic<int> limited = 0;
  httpLimits limits;
  limits.ownAnswerHeaders = {{"X-Own", "yes"}};
  limits.answerFromHead = [](const httpRequest& head) -> std::optional<routeReply> {
    EXPECT_TRUE(head.body.empty());
    if (head.path == "/throw") throw std::runtime_error("broken check");
    if (head.header("X-Pass")) return std::nullopt;
    return routeReply{403, "text/plain", "refused " + head.path, {{"X-Checked", "head"}}, {}};
  };
  limits.bodyLimitFor = [&](const httpRequest&) -> std::size_t {
    ++limited;
    return 16;
  };
  serve(
      [&](const httpRequest& request) {
        ++handled;
        return routeReply{200, "text/plain", "handled " + std::to_string(request.body.size()), {}, {}};
      },
      limits);

  struct headCase {
    const char* name;
    std::string request;  // all that is sent; the connection stays open for writing
    int status;
    std::string body;     // the first answer's body
    bool closed;          // the server ended the connection after it
    int handled;          // handler calls it made
  };
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<headCase> cases = {
      {"refused, 1 MiB declared and never sent", head + "Content-Length: 1048576\r\n\r\n", 403, "refused /upload", true, 0},
      {"refused, chunked body never sent", head + "Transfer-Encoding: chunked\r\n\r\n", 403, "refused /upload", true, 0},
      {"refused, no body: the connection stays",
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pass: 1\r\nConnection: close\r\n\r\n",
       403, "refused /a", true, 1},
      {"let through, body within the limit", head + "X-Pass: 1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 200,
       "handled 3", true, 1},
      {"let through, declared over the limit", head + "X-Pass: 1\r\nContent-Length: 1048576\r\n\r\n", 413, "", true, 0},
      {"the check throws", "GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n", 500, "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    auto answer = rawCall(server->port(), c.request, 20s, false);
    ASSERT_EQ(answer.status(), c.status) << answer.text.substr(0, 300);
    EXPECT_EQ(answer.closed, c.closed);
    EXPECT_EQ(handled, before + c.handled);
    if (!c.body.empty()) {
      const auto end = answer.text.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(answer.text.substr(end + 4, c.body.size()), c.body);
    }
    if (c.status == 403) {
      EXPECT_NE(answer.text.find("X-Checked: head"), std::string::npos);
    } else if (c.status != 200) {
      EXPECT_NE(answer.text.find("X-Own: yes"), std::string::npos) << "an answer of the server's own";
    }
  }
  EXPECT_EQ(limited, 3) << "only requests let through have their body limit asked";
}

// A bound server owns its port but refuses connections until it listens; connections
// made once it listens wait for serve.
TEST_F(HttpServer, BoundServerTakesConnectionsOnlyOnceListening) {
  auto bound = httpServer::bind("127.0.0.1", 0, {});
  ASSERT_TRUE(bound) << bound.error().text;
  server = std::move(*bound);
  const auto port = server->port();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(httpCall("GET", "127.0.0.1", port, "/", {}, "", 5s)) << "connected before listening";

  ASSERT_TRUE(server->startListening());
  ASSERT_TRUE(server->startListening()) << "a second call changes nothing";
  EXPECT_FALSE(httpServer::listen("127.0.0.1", port, {})) << "the port is taken";
  std::optional<result<httpResult>> early;
  std::thread client([&] { early = httpCall("GET", "127.0.0.1", port, "/early", {}, "", 20s); });
  serving = std::thread([this] {
    server->serve([](const httpRequest& request) { return routeReply{200, "text/plain", request.path, {}, {}}; });
  });
  client.join();
  ASSERT_TRUE(early && *early) << (early ? early->error().text : "");
  EXPECT_EQ((*early)->body, "/early");
}

// A body source goes out whole with its size as the length, read a bounded piece at a
// time on a worker; HEAD sends its length alone; a source that ends early cuts the reply
// short; a file source serves the file's bytes.
TEST_F(HttpServer, BodySourcesGoOutAPieceAtATime) {
  // size bytes of a pattern, made as they are read; remembers the largest piece asked for.
  class pattern final : public bodySource {
   public:
    pattern(std::uint64_t size, std::uint64_t endsAt) : size_(size), endsAt_(endsAt) {}
    std::uint64_t size() const override { return size_; }
    result<std::size_t> read(std::span<char> buffer) override {
      largest = std::max(largest.load(), buffer.size());  // one read at a time
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), endsAt_ - at_));
      for (std::size_t i = 0; i < n; ++i) buffer[i] = byteAt(at_ + i);
      at_ += n;
      return n;
    }
    static char byteAt(std::uint64_t i) { return static_cast<char>('A' + (i * 31 + i / 1000) % 26); }
    std::atomic<std::size_t> largest{0};

   private:
    std::uint64_t size_, endsAt_, at_ = 0;
  };

  char folderPattern[] = "/tmp/oxae-http-source-XXXXXX";
  ASSERT_NE(::mkdtemp(folderPattern), nullptr);
  const std::filesystem::path file = std::filesystem::path(folderPattern) / "download.bin";
  std::string fileBytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < fileBytes.size(); ++i) fileBytes[i] = pattern::byteAt(i * 3);
  std::ofstream(file, std::ios::binary) << fileBytes;

  const std::uint64_t big = 5 * 1024 * 1024 + 123;
  auto whole = std::make_shared<pattern>(big, big);
  auto headOnly = std::make_shared<pattern>(big, big);
  auto cut = std::make_shared<pattern>(big, 200000);
  httpLimits limits;
  limits.sourceChunkBytes = 64 * 1024;
  serve(
      [&](const httpRequest& request) {
        routeReply reply{200, "application/octet-stream", "ignored", {{"X-Source", request.path}}, {}};
        if (request.path == "/whole") reply.source = whole;
        if (request.path == "/head") reply.source = headOnly;
        if (request.path == "/cut") reply.source = cut;
        if (request.path == "/file") reply.source = fileSource(file).value_or(nullptr);
        return reply;
      },
      limits);

  auto answer = httpCall("GET", "127.0.0.1", server->port(), "/whole", {}, "", 60s, 16 << 20);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(answer->body.size(), big);
  std::string expected(big, '\0');
  for (std::uint64_t i = 0; i < big; ++i) expected[i] = pattern::byteAt(i);
  EXPECT_TRUE(answer->body == expected) << "the bytes differ";
  EXPECT_GT(whole->largest.load(), 0u);
  EXPECT_LE(whole->largest.load(), limits.sourceChunkBytes) << "a piece larger than the bound was read";

  auto headAnswer = rawCall(server->port(), "HEAD /head HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(headAnswer.status(), 200);
  EXPECT_NE(headAnswer.text.find("Content-Length: " + std::to_string(big)), std::string::npos) << headAnswer.text;
  EXPECT_TRUE(headAnswer.text.ends_with("\r\n\r\n")) << "HEAD got a body";
  EXPECT_EQ(headOnly->largest.load(), 0u) << "HEAD read the source";

  auto cutAnswer = rawCall(server->port(), "GET /cut HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(cutAnswer.status(), 200);
  EXPECT_TRUE(cutAnswer.closed);
  const auto bodyStart = cutAnswer.text.find("\r\n\r\n") + 4;
  EXPECT_EQ(cutAnswer.text.size() - bodyStart, 200000u) << "the reply goes on past where its source ended";

  auto fileAnswer = httpCall("GET", "127.0.0.1", server->port(), "/file", {}, "", 60s, 16 << 20);
  ASSERT_TRUE(fileAnswer) << fileAnswer.error().text;
  EXPECT_TRUE(fileAnswer->body == fileBytes) << "the file's bytes differ";
  EXPECT_FALSE(fileSource(std::filesystem::path(folderPattern) / "missing")) << "a missing file";
  EXPECT_FALSE(fileSource(folderPattern)) << "a folder";
  std::filesystem::remove_all(folderPattern);
}

}  // namespace
}  // namespace oxae
