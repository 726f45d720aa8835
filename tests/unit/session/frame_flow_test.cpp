// The pace of frames against the viewer's acknowledgements: the ladder of steps, the
// frames allowed on the way, lost frames, and quality and size following a simulated
// link that narrows and widens again.

#include "session/frame_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace oxae {
namespace {

using namespace std::chrono_literals;
using clock = frameFlow::clock;
using step = frameFlow::step;

streamSettings settings(int width, int height, int quality, int fps = 30) {
  streamSettings s;
  s.Width = width;
  s.Height = height;
  s.Quality = quality;
  s.FPS = fps;
  return s;
}

TEST(FrameFlow, LadderStepsQualityThenSizeWithinTheViewersBounds) {
  struct row {
    streamSettings wanted;
    std::vector<step> steps;
  };
  const row rows[] = {
      {settings(1600, 900, 70),
       {{1600, 900, 70}, {1600, 900, 60}, {1600, 900, 50}, {1600, 900, 40}, {1280, 720, 40}, {1024, 576, 40},
        {819, 460, 40}, {655, 368, 40}, {524, 294, 40}, {419, 235, 40}, {335, 188, 40}, {320, 180, 40}}},
      {settings(640, 360, 45), {{640, 360, 45}, {640, 360, 40}, {512, 288, 40}, {409, 230, 40}, {327, 184, 40},
                                {320, 180, 40}}},
      {settings(320, 180, 40), {{320, 180, 40}}},
      // A tall box: height reaches its floor while width still steps.
      {settings(400, 180, 40), {{400, 180, 40}, {320, 180, 40}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.wanted.Width << "x" << r.wanted.Height << " q" << r.wanted.Quality);
    EXPECT_EQ(frameFlow::ladder(r.wanted), r.steps);
  }
}

TEST(FrameFlow, WithoutAcknowledgementsNothingIsHeldBack) {
  frameFlow flow;
  const auto t = clock::time_point{} + 10s;
  const auto wanted = settings(1920, 1080, 90);
  for (std::uint32_t id = 1; id <= 20; ++id) {
    EXPECT_TRUE(flow.mayCapture(t));
    auto options = flow.shape(wanted, t);
    EXPECT_EQ(options.Width, 1920);
    EXPECT_EQ(options.Quality, 90);
    flow.sent(id, 500000, t);
  }
  EXPECT_FALSE(flow.acknowledging());
}

// A frame that could not go out whole steps down at once, before any acknowledgement
// too; a step back up is tried after a quiet while, and a probe that fails at once makes
// the next one wait longer.
TEST(FrameFlow, AFrameCutShortStepsDownAtOnceAndAQuietLinkStepsBackUp) {
  for (const bool acknowledging : {false, true}) {
    SCOPED_TRACE(acknowledging ? "acknowledging viewer" : "older viewer");
    frameFlow flow;
    const auto wanted = settings(1600, 900, 70, 15);
    const auto t = clock::time_point{} + 10s;
    std::uint32_t id = 0;
    // A frame goes out whole at `at` (and is answered at once); the quality it had.
    auto whole = [&](clock::duration at) {
      const int quality = flow.shape(wanted, t + at).Quality;
      flow.sent(++id, 1000, t + at);
      if (acknowledging) flow.acked(id, t + at + 1ms);
      return quality;
    };
    EXPECT_EQ(whole(0ms), 70);
    EXPECT_EQ(flow.acknowledging(), acknowledging);
    flow.incomplete(t + 10ms);
    EXPECT_EQ(flow.shape(wanted, t + 11ms).Quality, 60);
    flow.incomplete(t + 20ms);
    EXPECT_EQ(whole(30ms), 50);
    EXPECT_EQ(whole(2s), 50) << "too soon to try a step up";
    EXPECT_EQ(whole(3s + 100ms), 60) << "a step up after three quiet seconds";
    // The probe fails at once: down again, and the next probe waits twice as long.
    flow.incomplete(t + 3500ms);
    EXPECT_EQ(whole(3600ms), 50);
    EXPECT_EQ(whole(7s), 50);
    EXPECT_EQ(whole(9s), 50);
    EXPECT_EQ(whole(9600ms), 60);
    EXPECT_EQ(flow.shape(settings(1280, 720, 70, 15), t + 10s).Quality, 70) << "new settings start afresh";
  }
}

TEST(FrameFlow, APictureCountsAsLostOnlyWhenUnansweredPastTheLossLimit) {
  frameFlow flow;
  const auto t = clock::time_point{} + 10s;
  flow.shape(settings(1600, 900, 70), t);
  flow.sent(1, 1000, t);
  flow.acked(1, t + 5ms);
  EXPECT_FALSE(flow.lost(1, t + 60s)) << "acknowledged";
  flow.sent(2, 1000, t + 1s);
  EXPECT_FALSE(flow.lost(2, t + 1s + 100ms)) << "still on its way";
  EXPECT_TRUE(flow.lost(2, t + 1s + 600ms)) << "past the shortest loss limit";
  flow.acked(2, t + 1s + 700ms);
  EXPECT_FALSE(flow.lost(2, t + 2s)) << "a late answer still counts";
  EXPECT_TRUE(flow.lost(3, t + 2s)) << "never handed over whole";

  // A viewer that said it acknowledges before its first frame: with nothing measured yet,
  // a frame (here a large one on a link of unknown width) gets the longest wait.
  frameFlow fresh;
  fresh.shape(settings(1600, 900, 70), t);
  fresh.acked(0, t);
  EXPECT_TRUE(fresh.acknowledging());
  fresh.sent(1, 800000, t);
  EXPECT_FALSE(fresh.lost(1, t + 2900ms));
  EXPECT_TRUE(fresh.lost(1, t + 3s + 1ms));
  // It arrived after 2.5 s: a still picture of that size is awaited about twice as long,
  // though it gives up its place among the frames in flight after 3 s.
  fresh.acked(1, t + 2500ms);
  fresh.sent(2, 800000, t + 3s);
  EXPECT_TRUE(fresh.mayCapture(t + 3s + 3100ms));
  EXPECT_FALSE(fresh.lost(2, t + 3s + 4900ms));
  EXPECT_TRUE(fresh.lost(2, t + 3s + 5100ms));
}

TEST(FrameFlow, AtMostTwoFramesAwaitTheViewerAndStaleAcksChangeNothing) {
  frameFlow flow;
  auto t = clock::time_point{} + 10s;
  flow.shape(settings(1600, 900, 70), t);
  flow.sent(1, 1000, t);
  flow.acked(1, t + 5ms);
  ASSERT_TRUE(flow.acknowledging());
  flow.sent(2, 1000, t + 10ms);
  EXPECT_TRUE(flow.mayCapture(t + 11ms));
  flow.sent(3, 1000, t + 12ms);
  EXPECT_FALSE(flow.mayCapture(t + 13ms));
  flow.acked(1, t + 14ms);  // already acknowledged
  flow.acked(9, t + 14ms);  // never sent
  EXPECT_FALSE(flow.mayCapture(t + 15ms));
  // The newer frame's acknowledgement covers the older one too (lost or delivered).
  flow.acked(3, t + 20ms);
  EXPECT_TRUE(flow.mayCapture(t + 21ms));
  flow.sent(4, 1000, t + 22ms);
  flow.sent(5, 1000, t + 23ms);
  EXPECT_FALSE(flow.mayCapture(t + 24ms));
  // Frames whose acknowledgement never comes count as lost after a while.
  EXPECT_FALSE(flow.mayCapture(t + 200ms));
  EXPECT_TRUE(flow.mayCapture(t + 23ms + 2s + 1ms));
}

// A link measured at a byte or two a second and frames of absurd size: the time they
// would take to cross is far beyond what a duration holds, and must still come out as
// the longest wait, not as a garbage value.
TEST(FrameFlow, ALinkMeasuredAsAllButStoppedStillHoldsFramesForTheLongestWait) {
  frameFlow flow;
  const auto t = clock::time_point{} + 10s;
  for (std::uint32_t id = 1; id <= 4; ++id) flow.sent(id, 1, t);
  flow.acked(1, t + 1ms);
  flow.acked(2, t + 1s);
  flow.acked(3, t + 1500ms);
  flow.acked(4, t + 1900ms);
  const auto later = t + 2s;
  flow.sent(5, std::size_t(1) << 50, later);
  flow.sent(6, std::size_t(1) << 50, later);
  EXPECT_FALSE(flow.mayCapture(later + 1s));
  EXPECT_FALSE(flow.mayCapture(later + 3s));
  EXPECT_TRUE(flow.mayCapture(later + 3s + 1ms));
}

// A link of a given rate carrying frames one after another, a viewer that acknowledges
// each on arrival after a one-way delay, and a frame task at 30 fps whose frames shrink
// with quality and area.
struct simulatedLink {
  frameFlow flow;
  streamSettings wanted = settings(1920, 1080, 90);
  double bytesPerSecond;
  clock::duration oneWay = 10ms;
  clock::time_point now = clock::time_point{} + 10s;
  clock::time_point linkFree = now;
  struct flight {
    std::uint32_t id;
    clock::time_point capturedAt, ackAt;
  };
  std::deque<flight> flying;
  std::uint32_t counter = 0;
  // The viewer answers nothing before this (its page busy elsewhere), then all at once.
  clock::time_point stalledUntil{};
  std::size_t highestLevel = 0;
  // Capture to acknowledgement of each frame delivered in the last measured stretch.
  std::vector<double> latencies;
  std::size_t delivered = 0;

  explicit simulatedLink(double rate) : bytesPerSecond(rate) {}

  double scale = 1;
  std::size_t bytesFor(const displayOptions& o) const {
    // About 300 KB for 1920 × 1080 at quality 90.
    return std::size_t(scale * 300000.0 * (o.Width * o.Height) / (1920.0 * 1080.0) * (0.3 + 0.7 * o.Quality / 90.0));
  }

  void run(clock::duration span, bool measure) {
    const auto end = now + span;
    const auto period = clock::duration(1s) / wanted.FPS;
    while (now < end) {
      while (!flying.empty() && flying.front().ackAt <= now) {
        if (measure) {
          latencies.push_back(std::chrono::duration<double, std::milli>(flying.front().ackAt - flying.front().capturedAt).count());
          ++delivered;
        }
        flow.acked(flying.front().id, flying.front().ackAt);
        flying.pop_front();
      }
      if (flow.mayCapture(now)) {
        auto options = flow.shape(wanted, now);
        const std::size_t bytes = bytesFor(options);
        const auto captured = now;
        now += 15ms;  // capture and encode
        ++counter;
        flow.sent(counter, bytes, now);
        const auto start = std::max(now, linkFree);
        linkFree = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(bytes / bytesPerSecond));
        // After a stall the page works through what waited, a millisecond apiece.
        const auto answered = linkFree + oneWay * 2;
        flying.push_back({counter, captured, answered < stalledUntil ? stalledUntil + counter % 16 * 1ms : answered});
      }
      highestLevel = std::max(highestLevel, flow.level());
      now += period;
    }
  }

  double p95() {
    std::sort(latencies.begin(), latencies.end());
    return latencies.empty() ? 0 : latencies[latencies.size() * 95 / 100];
  }
};

TEST(FrameFlow, ANarrowLinkStepsDownToAFluidRateAndAWideOneStepsBackUp) {
  simulatedLink link(1e6);  // 8 Mbit/s
  link.flow.sent(0, 0, link.now);
  link.run(200ms, false);
  link.flow.acked(link.counter, link.now);  // the viewer shows it acknowledges
  link.run(15s, false);
  link.run(10s, true);
  const double fps = link.delivered / 10.0;
  SCOPED_TRACE(::testing::Message() << "level " << link.flow.level() << ", " << fps << " fps, p95 " << link.p95()
                                    << " ms");
  EXPECT_GT(link.flow.level(), 0u);
  EXPECT_GE(fps, 10.0);
  EXPECT_LE(link.p95(), 250.0);

  // 2 Mbit/s: still moving.
  link.bytesPerSecond = 250000;
  link.latencies.clear();
  link.delivered = 0;
  link.run(20s, false);
  link.run(10s, true);
  EXPECT_GE(link.delivered / 10.0, 5.0);
  EXPECT_LE(link.p95(), 400.0);

  // The link widens: back to the viewer's own settings.
  link.bytesPerSecond = 50e6;
  link.run(60s, false);
  EXPECT_EQ(link.flow.level(), 0u);
}

TEST(FrameFlow, AViewerThatStallsForAMomentKeepsItsOwnSettings) {
  simulatedLink link(20e6);
  link.flow.sent(0, 0, link.now);
  link.run(200ms, false);
  link.flow.acked(link.counter, link.now);
  link.run(3s, false);
  for (int stall = 0; stall < 3; ++stall) {
    link.stalledUntil = link.now + 400ms;
    link.run(3s, false);
  }
  EXPECT_EQ(link.highestLevel, 0u);
}

TEST(FrameFlow, SettingsChangeStartsFromTheViewersNewChoice) {
  frameFlow flow;
  auto t = clock::time_point{} + 10s;
  flow.shape(settings(1600, 900, 70), t);
  flow.sent(1, 1000, t);
  flow.acked(1, t + 1ms);
  auto options = flow.shape(settings(1280, 720, 50, 10), t + 2ms);
  EXPECT_EQ(options.Width, 1280);
  EXPECT_EQ(options.Height, 720);
  EXPECT_EQ(options.Quality, 50);
  EXPECT_EQ(options.FPS, 10);
  EXPECT_EQ(flow.level(), 0u);
}

}  // namespace
}  // namespace oxae
