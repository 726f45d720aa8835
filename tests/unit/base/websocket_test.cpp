// WebSockets accepted by HTTP handlers, against a Beast client over loopback: messages both
// ways, close codes in both directions, the size limit, the heartbeat, sends from other
// threads, the send queue's limit, server shutdown, and upgrades the server refuses.
#include "base/websocket.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/http_client.h"
#include "base/http_server.h"

namespace oxae {
namespace {
using namespace std::chrono_literals;
namespace websocket = beast::websocket;
using errorCode = boost::system::error_code;
using tcp = asio::ip::tcp;

// What the server side saw, from any thread; waits are bounded only so a broken server
// fails the test instead of hanging it.
class notes {
 public:
  // notify_all wakes every waiter, and each one re-checks its own prefix against the new list.
  void add(std::string note) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(note));
    changed_.notify_all();
  }
  // The predicate form also finds notes added before the wait began and survives spurious wakeups.
  // It returns false once the limit passes.
  bool waitFor(const std::string& prefix, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return find(prefix) != nullptr; });
  }
  // Returns the first note with the prefix, or an empty string, so a test can check that something
  // never happened by comparing with "".
  std::string get(const std::string& prefix) {
    std::lock_guard lock(mu_);
    const std::string* found = find(prefix);
    return found ? *found : std::string();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  // The caller must hold mu_. The returned pointer points into notes_ and is only valid while the
  // lock is held, since a later push_back may reallocate.
  const std::string* find(const std::string& prefix) {
    for (const auto& note : notes_) {
      if (note.starts_with(prefix)) return &note;
    }
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> notes_;
};

// A Beast client on an io_context of the test's own thread: each step runs the context until
// the step is done (bounded).
class client {
 public:
  // Connects synchronously before any handshake. The control callback counts pings, and Beast
  // calls it only while a read is in progress.
  explicit client(std::uint16_t port) : ws_(io_) {
    beast::get_lowest_layer(ws_).socket().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
  }

  // result starts as timed_out, so if runUntil reaches its deadline without the handler running,
  // the caller sees a timeout. Passing answer lets a test inspect the server's 101 response
  // headers.
  errorCode handshake(const std::string& target, websocket::response_type* answer = nullptr) {
    errorCode result = asio::error::timed_out;
    bool done = false;
    auto finish = [&](errorCode ec) {
      result = ec;
      done = true;
    };
    if (answer) {
      ws_.async_handshake(*answer, "127.0.0.1", target, finish);
    } else {
      ws_.async_handshake("127.0.0.1", target, finish);
    }
    runUntil(done);
    return result;
  }

  errorCode write(const std::string& bytes, bool binary = false) {
    errorCode result = asio::error::timed_out;
    bool done = false;
    // The text or binary flag applies to the next message written, so it is set on every call.
    ws_.binary(binary);
    ws_.async_write(asio::buffer(bytes), [&](errorCode ec, std::size_t) {
      result = ec;
      done = true;
    });
    runUntil(done);
    return result;
  }

  struct readResult {
    errorCode ec = asio::error::timed_out;
    std::string bytes;
    bool binary = false;
  };

  // Starts a read that later steps (run, write) drive; read() finishes it.
  void startRead() {
    // pending_ is reset for the new read. The handler copies the payload and then consumes the
    // buffer, so the next read starts empty.
    reading_ = true;
    pending_ = {};
    ws_.async_read(buffer_, [this](errorCode ec, std::size_t) {
      pending_.ec = ec;
      pending_.bytes = beast::buffers_to_string(buffer_.data());
      pending_.binary = ws_.got_binary();
      buffer_.consume(buffer_.size());
      reading_ = false;
    });
  }
  // Finishes a read that startRead already began, or starts one. stillReading only fills the
  // reference parameter; the predicate on reading_ decides when to stop.
  readResult read() {
    if (!reading_) startRead();
    bool stillReading = true;
    runUntil(stillReading, [this] { return !reading_; });
    return pending_;
  }

  errorCode close(std::uint16_t code, const std::string& reason) {
    errorCode result = asio::error::timed_out;
    bool done = false;
    websocket::close_reason frame;
    frame.code = code;
    frame.reason = reason.c_str();
    ws_.async_close(frame, [&](errorCode ec) {
      result = ec;
      done = true;
    });
    runUntil(done);
    return result;
  }

  // Runs what is pending (reads answer pings meanwhile) for a while.
  void run(std::chrono::milliseconds time) {
    // restart is needed because an io_context that has run out of work stays stopped until it is
    // restarted.
    io_.restart();
    io_.run_for(time);
  }

  const websocket::close_reason& reason() const { return ws_.reason(); }
  websocket::stream<beast::tcp_stream>& stream() { return ws_; }
  int pings = 0;

 private:
  // run_one_until returns 0 once nothing is pending or the 20-second deadline has passed. The loop
  // therefore ends on completion, on timeout or on idleness, and the step's default result then
  // reports timed_out.
  void runUntil(bool& done, std::function<bool()> finished = {}) {
    auto isDone = [&] { return finished ? finished() : done; };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    io_.restart();
    while (!isDone() && io_.run_one_until(deadline) > 0) {
    }
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  readResult pending_;
};

// Produces "ended <code> <text>", so tests can match on the code with a prefix such as "ended 1009
// ".
std::string endNote(const error& e) { return "ended " + std::to_string(e.code) + " " + e.text; }

class WebSocketServer : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which server->port() then reports. serve blocks on
  // its own thread until close, and its final note lets tests check that it returned after the
  // socket functions.
  void serve(httpServer::handler h) {
    auto listening = httpServer::listen("127.0.0.1", 0, httpLimits{});
    ASSERT_TRUE(listening) << listening.error().text;
    server = std::move(*listening);
    serving = std::thread([this, h = std::move(h)] {
      auto failed = server->serve(h);
      seen.add(failed ? "serve failed " + failed->text : "serve returned");
    });
  }

  // A route at /ws whose socket echoes every message; "bye" ends the function, "throw"
  // throws from it.
  void serveEcho(webSocketLimits limits = {}) {
    // Each request notes whether it was an upgrade before acceptWebSocket decides. The extra
    // X-Route header is checked in the 101 response.
    serve([this, limits](const httpRequest& request) {
      seen.add(std::string("request ") + (request.webSocketUpgrade ? "upgrade" : "plain"));
      return acceptWebSocket(
          [this](std::shared_ptr<webSocket> socket) {
            seen.add("opened");
            for (;;) {
              // A receive with the background context blocks until a message arrives or the socket
              // ends. On an end, the note records the code and text.
              auto message = socket->receive(context::background());
              if (!message) {
                seen.add(endNote(message.error()));
                return;
              }
              // Returning without a close of its own lets the server close with the normal code,
              // as the first test expects.
              if (message->bytes == "bye") return;
              if (message->bytes == "throw") throw std::runtime_error("broken socket function");
              auto sent = socket->send(std::move(*message));
              if (!sent) seen.add("send failed " + sent.error().text);
            }
          },
          limits, {{"X-Route", "echo"}});
    });
  }

  // close must come before join, because serve blocks until the server is closed. joinable skips
  // the join when a test already joined the thread itself.
  void TearDown() override {
    if (server) server->close();
    if (serving.joinable()) serving.join();
  }

  notes seen;
  std::unique_ptr<httpServer> server;
  std::thread serving;
};

TEST_F(WebSocketServer, EchoesTextAndBinaryAndClosesWhenTheFunctionReturns) {
  serveEcho();
  client c(server->port());
  websocket::response_type answer;
  ASSERT_FALSE(c.handshake("/ws?token=t", &answer));
  EXPECT_EQ(answer.result_int(), 101);
  EXPECT_EQ(answer["X-Route"], "echo");
  // The 101 answer carries the route's header but neither a content type nor cache headers.
  EXPECT_EQ(answer.count(http::field::content_type), 0u);
  EXPECT_EQ(answer.count(http::field::cache_control), 0u);
  EXPECT_EQ(seen.get("request"), "request upgrade");

  ASSERT_FALSE(c.write("hello"));
  auto text = c.read();
  ASSERT_FALSE(text.ec) << text.ec.message();
  EXPECT_EQ(text.bytes, "hello");
  EXPECT_FALSE(text.binary);

  // The length argument keeps the leading zero byte, which a plain C-string constructor would
  // treat as the end of the string.
  const std::string bytes("\x00\x01\xff\x80", 4);
  ASSERT_FALSE(c.write(bytes, true));
  auto data = c.read();
  ASSERT_FALSE(data.ec) << data.ec.message();
  EXPECT_EQ(data.bytes, bytes);
  EXPECT_TRUE(data.binary);

  ASSERT_FALSE(c.write("bye"));
  auto end = c.read();
  // "bye" ends the function, and the client's read then ends with the server's normal close.
  EXPECT_EQ(end.ec, websocket::error::closed);
  EXPECT_EQ(c.reason().code, wsCode::normal);
}

TEST_F(WebSocketServer, AThrowingFunctionClosesWith1011) {
  serveEcho();
  client c(server->port());
  ASSERT_FALSE(c.handshake("/ws"));
  ASSERT_FALSE(c.write("throw"));
  auto end = c.read();
  EXPECT_EQ(end.ec, websocket::error::closed);
  // The exception escapes the socket function and becomes close code 1011 rather than ending the
  // server.
  EXPECT_EQ(c.reason().code, wsCode::internalError);
}

TEST_F(WebSocketServer, AMessageOverTheLimitCloses1009) {
  webSocketLimits limits;
  limits.messageBytes = 1024;
  serveEcho(limits);
  client c(server->port());
  ASSERT_FALSE(c.handshake("/ws"));
  // The limit is inclusive: exactly 1024 bytes is echoed back, and one byte more closes with 1009.
  ASSERT_FALSE(c.write(std::string(1024, 'a')));
  auto atLimit = c.read();
  ASSERT_FALSE(atLimit.ec) << atLimit.ec.message();
  EXPECT_EQ(atLimit.bytes.size(), 1024u);

  (void)c.write(std::string(1025, 'a'));
  auto end = c.read();
  EXPECT_EQ(end.ec, websocket::error::closed);
  EXPECT_EQ(c.reason().code, wsCode::tooBig);
  ASSERT_TRUE(seen.waitFor("ended"));
  // The server side's receive also ends with 1009.
  EXPECT_TRUE(seen.get("ended").starts_with("ended 1009 ")) << seen.get("ended");
}

// Close codes both ways: the client's code and reason reach receive; the function's close
// reaches the client.
TEST_F(WebSocketServer, CloseCodesTravelBothWays) {
  // The sockets are kept alive past their functions so their close codes and a late send can be
  // checked after both exchanges.
  std::atomic<int> opened = 0;
  std::mutex socketsMu;
  std::vector<std::shared_ptr<webSocket>> sockets;
  serve([&](const httpRequest& request) {
    const bool serverCloses = request.path == "/server-closes";
    return acceptWebSocket([&, serverCloses](std::shared_ptr<webSocket> socket) {
      ++opened;
      // The function closes first with 4000 and then receives. Receive reports the client's
      // answering close instead of a message.
      if (serverCloses) socket->close(4000, "x");
      auto message = socket->receive(context::background());
      seen.add((serverCloses ? "server " : "client ") + (message ? "message" : endNote(message.error())));
      std::lock_guard lock(socketsMu);
      sockets.push_back(socket);
    });
  });

  {
    client c(server->port());
    ASSERT_FALSE(c.handshake("/client-closes"));
    ASSERT_FALSE(c.close(4001, "client leaves"));
    ASSERT_TRUE(seen.waitFor("client "));
    // The client's code and reason appear both as the error code and inside the error text.
    EXPECT_EQ(seen.get("client "), "client ended 4001 WebSocket closed (4001: client leaves)");
  }
  {
    client c(server->port());
    ASSERT_FALSE(c.handshake("/server-closes"));
    auto end = c.read();
    EXPECT_EQ(end.ec, websocket::error::closed);
    EXPECT_EQ(c.reason().code, 4000);
    EXPECT_EQ(std::string(c.reason().reason.data(), c.reason().reason.size()), "x");
    ASSERT_TRUE(seen.waitFor("server "));
    // The code of the peer's answering close frame (Beast answers with the code alone).
    EXPECT_EQ(seen.get("server "), "server ended 4000 WebSocket closed (4000)");
  }
  std::lock_guard lock(socketsMu);
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0]->closeCode(), 4001);
  EXPECT_EQ(sockets[1]->closeCode(), 4000);
  // A socket whose close has finished refuses further sends.
  EXPECT_FALSE(sockets[0]->send(webSocketMessage::text("late"))) << "a closed socket accepted a message";
}

// A peer that answers pings stays through many silence limits; one that does not (a client
// that never reads never answers) is dropped.
TEST_F(WebSocketServer, HeartbeatDropsAPeerThatDoesNotAnswerPings) {
  // With a ping every 100 ms and a silence limit of 1000 ms, a peer that answers nothing is
  // dropped after about a second.
  webSocketLimits limits;
  limits.pingEvery = 100ms;
  limits.silence = 1000ms;
  serveEcho(limits);

  // This client never reads, so it never answers a ping, and the server ends the socket with 1006.
  client silent(server->port());
  ASSERT_FALSE(silent.handshake("/ws"));
  ASSERT_TRUE(seen.waitFor("ended"));
  EXPECT_EQ(seen.get("ended"), "ended 1006 WebSocket peer stopped answering");

  client live(server->port());
  ASSERT_FALSE(live.handshake("/ws"));
  // The pending read answers pings while run drives the context for 3 s, three silence limits.
  // About 30 pings are sent, and the check asks for at least 10 to leave slack.
  live.startRead();
  live.run(3000ms);
  EXPECT_GE(live.pings, 10);
  ASSERT_FALSE(live.write("still here"));
  auto echo = live.read();
  ASSERT_FALSE(echo.ec) << echo.ec.message();
  EXPECT_EQ(echo.bytes, "still here");
  // The silent peer left "request upgrade", "opened" and "ended", and the live one left the first
  // two: five notes in all. A sixth would mean the live peer was dropped too.
  EXPECT_EQ(seen.all().size(), 5u) << "the answering peer was dropped too";
}

// A peer whose close never comes back is cut once the closing limit has passed.
TEST_F(WebSocketServer, APeerThatNeverAnswersTheCloseIsCut) {
  webSocketLimits limits;
  // The client never reads, so it never answers the close, and receive ends with 1006 once 300 ms
  // have passed.
  limits.closing = 300ms;
  serve([&](const httpRequest&) {
    return acceptWebSocket(
        [&](std::shared_ptr<webSocket> socket) {
          socket->close(wsCode::normal, "done");
          auto end = socket->receive(context::background());
          seen.add(end ? "message" : endNote(end.error()));
        },
        limits);
  });
  client c(server->port());
  ASSERT_FALSE(c.handshake("/ws"));
  ASSERT_TRUE(seen.waitFor("ended"));
  EXPECT_EQ(seen.get("ended"), "ended 1006 WebSocket closing handshake timed out");
}

// While the function does not receive, the server stops reading once its queue is full and
// the peer, unread, cannot be judged silent; afterwards every message arrives, in order.
TEST_F(WebSocketServer, AFullReceiveQueuePausesReadingWithoutDroppingThePeer) {
  webSocketLimits limits;
  limits.receiveQueueBytes = 1000;
  limits.pingEvery = 100ms;
  limits.silence = 500ms;
  std::mutex gateMu;
  std::condition_variable gateChanged;
  // The function waits at this gate, so nothing is received while the client writes and runs. The
  // 60-second wait only bounds a broken test.
  bool gateOpen = false;
  serve([&](const httpRequest&) {
    return acceptWebSocket(
        [&](std::shared_ptr<webSocket> socket) {
          {
            std::unique_lock lock(gateMu);
            gateChanged.wait_for(lock, 60s, [&] { return gateOpen; });
          }
          int inOrder = 0;
          for (int i = 0; i < 20; ++i) {
            auto message = socket->receive(context::background());
            if (!message) {
              seen.add(endNote(message.error()));
              return;
            }
            // inOrder reaches 20 only if every message arrives and each comes in its sent
            // position.
            if (message->bytes == std::to_string(i) + std::string(200, '.')) ++inOrder;
          }
          (void)socket->send(webSocketMessage::text("in order " + std::to_string(inOrder)));
          (void)socket->receive(context::background());
        },
        limits);
  });
  client c(server->port());
  ASSERT_FALSE(c.handshake("/ws"));
  // The 20 messages of more than 200 bytes each exceed the 1000-byte receive queue several times
  // over, so the server must pause reading.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(c.write(std::to_string(i) + std::string(200, '.')));
  c.startRead();
  // The pending read answers pings for 1.5 s, three silence limits, while the server is not
  // reading. If the paused peer were judged silent, the read below would fail.
  c.run(1500ms);
  {
    std::lock_guard lock(gateMu);
    gateOpen = true;
  }
  gateChanged.notify_all();
  auto answer = c.read();
  ASSERT_FALSE(answer.ec) << answer.ec.message() << " " << seen.get("ended");
  EXPECT_EQ(answer.bytes, "in order 20");
}

// Another thread sends while the function is blocked in receive; a receive whose context
// ends returns without closing the socket.
TEST_F(WebSocketServer, SendsFromAnotherThreadWhileReceiveBlocks) {
  serve([&](const httpRequest&) {
    return acceptWebSocket([&](std::shared_ptr<webSocket> socket) {
      // A 50 ms context makes receive return an error while the socket stays open for the exchange
      // that follows.
      auto timedOut = socket->receive(context::withTimeout(context::background(), 50ms));
      seen.add(timedOut ? "message" : "context " + endNote(timedOut.error()));
      // The thread holds its own copy of the shared pointer. Joining it after receive keeps it
      // from outliving the function.
      std::thread sender([socket] {
        for (int i = 0; i < 3; ++i) (void)socket->send(webSocketMessage::text("push " + std::to_string(i)));
      });
      auto message = socket->receive(context::background());
      seen.add(message ? "got " + message->bytes : endNote(message.error()));
      sender.join();
    });
  });
  client c(server->port());
  ASSERT_FALSE(c.handshake("/ws"));
  for (int i = 0; i < 3; ++i) {
    auto pushed = c.read();
    ASSERT_FALSE(pushed.ec) << pushed.ec.message();
    EXPECT_EQ(pushed.bytes, "push " + std::to_string(i));
  }
  ASSERT_FALSE(c.write("done"));
  ASSERT_TRUE(seen.waitFor("got"));
  EXPECT_EQ(seen.get("got"), "got done");
  // The code 0 separates a context that ran out from any WebSocket close code.
  EXPECT_EQ(seen.get("context"), std::string("context ended 0 ") + deadlineText);
}

// A message always fits an empty queue; while one larger than the limit waits for a peer
// that does not read, send refuses and bufferedBytes tells; once the peer reads, sends go
// through again.
TEST_F(WebSocketServer, SendFailsBeyondTheQueueLimitAndRecovers) {
  webSocketLimits limits;
  limits.sendQueueBytes = 1024;
  limits.silence = 0ms;  // the client does not read for a while
  // 32 << 20 is 33,554,432 bytes, far over the 1024-byte queue limit. It is still accepted because
  // the queue is empty, and the small message after it is refused while it waits.
  const std::string huge(32 << 20, 'h');
  std::shared_ptr<webSocket> held;
  std::mutex heldMu;
  serve([&](const httpRequest&) {
    return acceptWebSocket(
        [&](std::shared_ptr<webSocket> socket) {
          {
            std::lock_guard lock(heldMu);
            held = socket;
          }
          auto first = socket->send(webSocketMessage::data(huge));
          seen.add(first ? "huge queued" : "huge refused " + first.error().text);
          auto second = socket->send(webSocketMessage::text("small"));
          seen.add(second ? "small queued" : "small refused " + second.error().text);
          // std::to_string of a bool gives "1" when at least the whole huge message is still
          // counted as buffered.
          seen.add("buffered " + std::to_string(socket->bufferedBytes() >= huge.size()));
          auto message = socket->receive(context::background());
          seen.add(message ? "got " + message->bytes : endNote(message.error()));
        },
        limits);
  });
  client c(server->port());
  ASSERT_FALSE(c.handshake("/ws"));
  ASSERT_TRUE(seen.waitFor("buffered"));
  EXPECT_EQ(seen.get("huge"), "huge queued");
  EXPECT_EQ(seen.get("small"), "small refused WebSocket send queue is full");
  EXPECT_EQ(seen.get("buffered"), "buffered 1");

  // Beast's default read limit of 16 MiB is below the 32 MiB message, so the client raises it
  // before reading.
  c.stream().read_message_max(64 << 20);
  auto big = c.read();
  ASSERT_FALSE(big.ec) << big.ec.message();
  EXPECT_EQ(big.bytes.size(), huge.size());
  std::shared_ptr<webSocket> socket;
  {
    std::lock_guard lock(heldMu);
    socket = held;
  }
  ASSERT_TRUE(socket);
  // Polls for up to 2000 × 10 ms, 20 s in total, until the server's send queue drains.
  for (int i = 0; i < 2000 && socket->bufferedBytes() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(socket->bufferedBytes(), 0u);
  EXPECT_TRUE(socket->send(webSocketMessage::text("again")));
  auto again = c.read();
  ASSERT_FALSE(again.ec) << again.ec.message();
  EXPECT_EQ(again.bytes, "again");
}

// Closing the server closes open sockets with 1001 at once, and serve returns only after the
// socket functions have.
TEST_F(WebSocketServer, ServerCloseSends1001AndServeWaitsForTheFunctions) {
  serveEcho();
  client c(server->port());
  ASSERT_FALSE(c.handshake("/ws"));
  ASSERT_TRUE(seen.waitFor("opened"));
  // A read must already be pending so the client receives the server's close frame.
  c.startRead();
  server->close();
  auto end = c.read();
  EXPECT_EQ(end.ec, websocket::error::closed);
  EXPECT_EQ(c.reason().code, wsCode::goingAway);
  // Joining here makes TearDown's joinable check skip a second join. The last note being "serve
  // returned" shows that serve waited for the function's "ended" note.
  serving.join();
  auto all = seen.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back(), "serve returned");
  EXPECT_TRUE(seen.get("ended").starts_with("ended 1001 ")) << seen.get("ended");
}

// An upgrade route met by a request that is no (valid) WebSocket upgrade: refused by the
// server, the function never runs.
TEST_F(WebSocketServer, RequestsThatAreNoUpgradeAreRefused) {
  serveEcho();
  // A plain GET to the upgrade route is answered 426. The handler runs and notes "plain", but the
  // socket function does not.
  auto plain = httpCall("GET", "127.0.0.1", server->port(), "/ws", {}, "", 20s);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->status, 426);
  EXPECT_EQ(seen.get("request"), "request plain");

  struct upgradeCase {
    const char* name;
    std::string headers;
    int status;
  };
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  // A missing or too-short key is refused with 400. A version other than 13 and a missing
  // "Connection: Upgrade" are refused with 426.
  const std::vector<upgradeCase> cases = {
      {"no key", upgrade + "Sec-WebSocket-Version: 13\r\n", 400},
      {"short key", upgrade + "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n", 400},
      {"other version", upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", 426},
      {"no connection upgrade", "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n", 426},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    // The request is written by hand so its headers can be malformed in ways a WebSocket client
    // would not send.
    asio::write(socket, asio::buffer("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n"));
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    errorCode ec;
    http::read(socket, buffer, answer, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.result_int(), c.status);
  }
  // get returns "" when no such note exists, so this confirms that "opened" was never added.
  EXPECT_EQ(seen.get("opened"), "") << "a refused upgrade ran the socket function";
}

}  // namespace
}  // namespace oxae
