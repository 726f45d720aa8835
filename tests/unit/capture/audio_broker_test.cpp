#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/audio_broker.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

// Short waits so the stop and start limits can be reached quickly.
const audioBroker::timings quick{200ms, 300ms};

std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }

// A capture loop driven by the test: it reports ready, then hands every chunk the test
// queues to the sink, until it is cancelled.
struct fakeLoop {
  std::atomic<int> starts{0};
  std::atomic<int> running{0};
  std::mutex mu;
  std::vector<std::function<void(const chunkSink&)>> feeds;

  captureLoop loop() {
    return [this](const contextPtr& ctx, const chunkSink& sink, readiness& ready) -> status {
      ++starts;
      ++running;
      ready.deliver({});
      while (!ctx->done()) {
        std::vector<std::function<void(const chunkSink&)>> now;
        {
          std::lock_guard lock(mu);
          now.swap(feeds);
        }
        for (auto& feed : now) feed(sink);
        ctx->waitFor(1ms);
      }
      --running;
      return {};
    };
  }
  // Runs fn with the sink on the capture thread and waits until it has.
  void feed(std::function<void(const chunkSink&)> fn) {
    auto done = std::make_shared<signal>();
    {
      std::lock_guard lock(mu);
      feeds.push_back([fn, done](const chunkSink& sink) {
        fn(sink);
        done->raise();
      });
    }
    ASSERT_TRUE(done->waitFor(2s));
  }
};

TEST(AudioBroker, ModesAndRestart) {
  fakeLoop fake;
  audioBroker broker(fake.loop(), quick);
  EXPECT_TRUE(broker.set("desktop"));  // nothing runs: at once
  EXPECT_EQ(fake.starts, 0);

  ASSERT_TRUE(broker.set("mobile"));
  fake.feed([](const chunkSink& sink) { sink(48000, 2, bytes(1920, 1)); });
  auto refused = broker.set("Mobile");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "invalid audio mode");
  EXPECT_EQ(fake.running, 1);  // untouched
  EXPECT_EQ(broker.packet().bytes.size(), 12u + 1920u);

  fake.feed([](const chunkSink& sink) { sink(48000, 2, bytes(1920, 1)); });
  ASSERT_TRUE(broker.set("mobile"));  // stops the first capture, starts a new one
  EXPECT_EQ(fake.starts, 2);
  EXPECT_EQ(fake.running, 1);
  EXPECT_TRUE(broker.packet().bytes.empty());  // the queue was emptied

  ASSERT_TRUE(broker.set("desktop"));
  EXPECT_EQ(fake.running, 0);
}

TEST(AudioBroker, QueueLimits) {
  fakeLoop fake;
  audioBroker broker(fake.loop(), quick);
  ASSERT_TRUE(broker.set("mobile"));

  // Twelve 10 ms chunks fit (23,040 bytes); a thirteenth drops the oldest.
  fake.feed([](const chunkSink& sink) {
    for (int i = 1; i <= 13; ++i) sink(48000, 2, bytes(1920, static_cast<std::uint8_t>(i)));
  });
  audioPacket drained = broker.packet();
  ASSERT_EQ(drained.bytes.size(), 12u + 12 * 1920);
  EXPECT_EQ(drained.bytes[12], 2);  // chunk 1 is gone
  EXPECT_EQ(drained.bytes.back(), 13);
  EXPECT_EQ(std::string(drained.bytes.begin(), drained.bytes.begin() + 4), "CVA1");
  EXPECT_EQ(drained.bytes[4] | drained.bytes[5] << 8 | drained.bytes[6] << 16, 48000);
  EXPECT_EQ(drained.bytes[8], 2);
  EXPECT_EQ(drained.bytes[10], 16);

  // One oversized chunk keeps only its newest 38,400 bytes.
  fake.feed([](const chunkSink& sink) {
    std::vector<std::uint8_t> big = bytes(40000, 1);
    std::fill(big.end() - 38400, big.end(), 9);
    sink(48000, 2, big);
  });
  drained = broker.packet();
  ASSERT_EQ(drained.bytes.size(), 12u + 38400);
  EXPECT_EQ(drained.bytes[12], 9);

  // Over 38,400 bytes in total: oldest chunks go until the rest fits.
  fake.feed([](const chunkSink& sink) {
    sink(48000, 2, bytes(20000, 1));
    sink(48000, 2, bytes(20000, 2));
    sink(48000, 2, bytes(100, 3));
  });
  drained = broker.packet();
  ASSERT_EQ(drained.bytes.size(), 12u + 20100);
  EXPECT_EQ(drained.bytes[12], 2);
  EXPECT_TRUE(broker.packet().bytes.empty());
}

TEST(AudioBroker, StartFailuresAndIssues) {
  audioBroker failing([](const contextPtr&, const chunkSink&, readiness&) -> status {
    return fail("No default Windows playback device");
  }, quick);
  auto got = failing.set("mobile");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "No default Windows playback device");
  EXPECT_EQ(failing.packet().issue, "No default Windows playback device");

  // A loop that reports its failure itself and ends only later, as the platform loops
  // do: the issue is there as soon as set returns.
  signal letEnd;
  audioBroker reporting([&](const contextPtr&, const chunkSink&, readiness& ready) -> status {
    ready.deliver(fail("Windows audio device unavailable"));
    letEnd.wait();
    return fail("Windows audio device unavailable");
  }, quick);
  got = reporting.set("mobile");
  ASSERT_FALSE(got);
  EXPECT_EQ(reporting.packet().issue, "Windows audio device unavailable");
  letEnd.raise();

  audioBroker silent([](const contextPtr& ctx, const chunkSink&, readiness&) -> status {
    ctx->wait();  // never says it runs
    return {};
  }, quick);
  got = silent.set("mobile");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "audio capture timed out");

  // A capture that fails while running leaves its issue; queued chunks still drain.
  signal failNow;
  audioBroker running([&](const contextPtr& ctx, const chunkSink& sink, readiness& ready) -> status {
    ready.deliver({});
    sink(24000, 1, bytes(480, 5));
    failNow.wait();
    (void)ctx;
    return fail("Windows playback device changed; select Mobile again");
  }, quick);
  ASSERT_TRUE(running.set("mobile"));
  EXPECT_EQ(running.packet().issue, "");
  failNow.raise();
  for (int i = 0; i < 200 && running.packet().issue.empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.packet().issue, "Windows playback device changed; select Mobile again");
}

TEST(AudioBroker, StuckCaptureIsReported) {
  auto release = std::make_shared<signal>();
  {
    audioBroker stuck([release](const contextPtr&, const chunkSink&, readiness& ready) -> status {
      ready.deliver({});
      release->wait();  // ignores cancellation
      return {};
    }, quick);
    ASSERT_TRUE(stuck.set("mobile"));
    auto got = stuck.set("desktop");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "audio capture is still stopping");
  }
  release->raise();  // the broker is gone; the task ends on its own state
  std::this_thread::sleep_for(20ms);
}

TEST(AudioBroker, LateChunksOfAStoppedCaptureAreDropped) {
  chunkSink kept;
  std::mutex mu;
  audioBroker broker([&](const contextPtr& ctx, const chunkSink& sink, readiness& ready) -> status {
    {
      std::lock_guard lock(mu);
      kept = sink;
    }
    ready.deliver({});
    ctx->wait();
    return {};
  }, quick);
  ASSERT_TRUE(broker.set("mobile"));
  chunkSink old;
  {
    std::lock_guard lock(mu);
    old = kept;
  }
  ASSERT_TRUE(broker.set("desktop"));
  old(48000, 2, bytes(100, 1));
  EXPECT_TRUE(broker.packet().bytes.empty());
}

}  // namespace
}  // namespace oxae
