// The X11 frame pipeline (grab, scaling, JPEG) against bare libjpeg-turbo encoding of
// the same output pixels, on a private 1920 × 1080 Xvfb, for three screens: a desktop
// (windows and text), noise (the encoder's worst case) and the empty (black) root. Also the
// pipeline's picture quality against the plain box scaler, and the audio conversion.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "capture/audio.h"
#include "capture/linux/frame_planes.h"
#include "capture/native_capture.h"
#include "tests/support/desktop_picture.h"
#include "tests/support/synthetic_capture.h"
#include "tests/support/xvfb_server.h"

namespace oxae {
namespace {

constexpr int screenWidth = 1920, screenHeight = 1080, quality = 70;

// The benchmark's own screen; it lives as long as the program, and what was painted stays.
std::unique_ptr<xvfbServer> server;

bool startServer() {
  server = std::make_unique<xvfbServer>(screenWidth, screenHeight);
  if (server->display().empty()) return false;
  setenv("DISPLAY", server->display().c_str(), 1);
  return true;
}

enum content { desktop, noise, blank };

const char* contentName(int which) {
  switch (which) {
    case desktop:
      return "desktop";
    case noise:
      return "noise";
    default:
      return "blank";
  }
}

std::vector<std::uint8_t> contentPixels(int which) {
  if (which == desktop) return desktopPicture(screenWidth, screenHeight);
  auto pixels = syntheticCapture::picture(7, screenWidth, screenHeight);
  for (std::size_t i = 0; i < pixels.size(); i += 4)
    pixels[i + 1] ^= static_cast<std::uint8_t>((i * 2654435761u) >> 27);
  return pixels;
}

// Puts the content on the root window; blank is the empty root, black on Xvfb.
bool paintScreen(int which) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  if (which == blank) {
    XClearWindow(display, root);
  } else {
    auto pixels = contentPixels(which);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), screenWidth, screenHeight, 32, 0);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, 0, 0, screenWidth, screenHeight);
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(display, gc);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// What the screen shows, as tight BGRX rows.
std::vector<std::uint8_t> grabScreen() {
  std::vector<std::uint8_t> pixels;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return pixels;
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, screenWidth, screenHeight, AllPlanes, ZPixmap);
  if (image) {
    pixels.resize(static_cast<std::size_t>(screenWidth) * screenHeight * 4);
    for (int y = 0; y < screenHeight; ++y)
      std::memcpy(&pixels[static_cast<std::size_t>(y) * screenWidth * 4],
                  image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(screenWidth) * 4);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

// The reference scaling: libyuv's box filter over the whole screen at once, as the
// pipeline first did it.
std::vector<std::uint8_t> boxScaled(const std::vector<std::uint8_t>& screen, int width, int height) {
  if (width == screenWidth && height == screenHeight) return screen;
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * height * 4);
  libyuv::ARGBScale(screen.data(), screenWidth * 4, screenWidth, screenHeight, scaled.data(), width * 4, width, height,
                    libyuv::kFilterBox);
  return scaled;
}

double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// CPU time a process has used so far (user and system), in seconds.
double processSeconds(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!file) return 0;
  char text[1024] = {};
  std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  // Fields after the parenthesised command name: state is the 3rd, utime the 14th.
  const char* rest = std::strrchr(text, ')');
  if (!rest || length == 0) return 0;
  unsigned long user = 0, system = 0;
  if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) return 0;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

void framePipeline(benchmark::State& state) {
  displayOptions box{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), quality, 15};
  state.SetLabel(contentName(static_cast<int>(state.range(2))));
  if (!paintScreen(static_cast<int>(state.range(2)))) {
    state.SkipWithError("no screen");
    return;
  }
  auto capture = newNativeCapture();
  std::size_t bytes = 0;
  const double serverBefore = processSeconds(server->pid());
  for (auto _ : state) {
    auto jpeg = capture->Frame(box);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().text.c_str());
      return;
    }
    bytes = jpeg->size();
  }
  // The grab's copy happens in the X server: its share of the cost.
  state.counters["serverCPUms"] = (processSeconds(server->pid()) - serverBefore) * 1000 / double(state.iterations());
  state.counters["MP/s"] =
      benchmark::Counter(double(box.Width) * box.Height / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["jpegKB"] = double(bytes) / 1024;
}

// The same output pixels (grabbed and scaled once), encoded by TurboJPEG alone.
void bareEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  state.SetLabel(contentName(static_cast<int>(state.range(2))));
  if (!paintScreen(static_cast<int>(state.range(2)))) {
    state.SkipWithError("no screen");
    return;
  }
  auto scaled = boxScaled(grabScreen(), width, height);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    tjCompress2(handle, scaled.data(), width, width * 4, height, TJPF_BGRX, &out, &size, TJSAMP_420, quality,
                TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(out);
  }
  tjFree(out);
  tjDestroy(handle);
  state.counters["MP/s"] =
      benchmark::Counter(double(width) * height / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["jpegKB"] = double(size) / 1024;
}

#define FRAME_SIZES(b)              \
  b->ArgNames({"w", "h", "screen"}) \
      ->Args({1600, 900, desktop})  \
      ->Args({1920, 1080, desktop}) \
      ->Args({1600, 900, noise})    \
      ->Args({1920, 1080, noise})   \
      ->Args({1600, 900, blank})    \
      ->Args({1920, 1080, blank})
// CPU: the whole process, so the pipeline's helper thread counts (Xvfb's copy does not).
FRAME_SIZES(BENCHMARK(framePipeline))->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
FRAME_SIZES(BENCHMARK(bareEncode))->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// ChangedFrame polled on a screen nothing draws on, after one picture: the price of a
// still screen. damage:1 on a server that reports drawing, damage:0 on one without
// DAMAGE (each call grabs and compares). cpu%@15fps is per call times 15 calls a
// second, for this process and for the X server; changed must stay 0.
void stillScreen(benchmark::State& state) {
  const bool damage = state.range(0) != 0;
  xvfbServer* screen = server.get();
  std::unique_ptr<xvfbServer> without;
  const std::string shared = server->display();
  if (!damage) {
    without = std::make_unique<xvfbServer>(screenWidth, screenHeight,
                                           std::vector<std::string>{"-extension", "DAMAGE"});
    if (without->display().empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    screen = without.get();
    setenv("DISPLAY", without->display().c_str(), 1);
  }
  const displayOptions box{1600, 900, quality, 15};
  auto capture = newNativeCapture();
  if (!paintScreen(desktop) || !capture->Frame(box)) {
    state.SkipWithError("no first picture");
    setenv("DISPLAY", shared.c_str(), 1);
    return;
  }
  std::size_t changed = 0;
  const double ownBefore = processSeconds(), serverBefore = processSeconds(screen->pid());
  for (auto _ : state) {
    auto made = capture->ChangedFrame(box);
    if (!made) {
      state.SkipWithError(made.error().text.c_str());
      break;
    }
    if (!made->unchanged) ++changed;
  }
  const double calls = double(state.iterations());
  const double own = (processSeconds() - ownBefore) / calls,
               serverSpent = (processSeconds(screen->pid()) - serverBefore) / calls;
  state.counters["changed"] = double(changed);
  state.counters["ownCPU%@15fps"] = own * 15 * 100;
  state.counters["serverCPU%@15fps"] = serverSpent * 15 * 100;
  capture.reset();
  setenv("DISPLAY", shared.c_str(), 1);
}
BENCHMARK(stillScreen)
    ->ArgName("damage")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Peak signal-to-noise ratio over the colour bytes of two BGRX pictures.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++count;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(count) / sum);
}

std::vector<std::uint8_t> decoded(const unsigned char* jpeg, unsigned long size, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  tjhandle handle = tjInitDecompress();
  int failed = tjDecompress2(handle, jpeg, size, pixels.data(), width, width * 4, height, TJPF_BGRX, 0);
  tjDestroy(handle);
  if (failed) pixels.clear();
  return pixels;
}

// Picture quality, not speed, each in dB against the box scaler's pixels of the screen
// (what the pipeline first encoded): pipelinePSNR the pipeline's frame decoded, boxPSNR
// those pixels encoded alone, scalerPSNR the pipeline's scaling before any encoding.
// oldPSNR compares the pipeline's decoded frame with the box pixels' decoded JPEG.
void frameQuality(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  state.SetLabel(contentName(static_cast<int>(state.range(2))));
  if (!paintScreen(static_cast<int>(state.range(2)))) {
    state.SkipWithError("no screen");
    return;
  }
  auto screen = grabScreen();
  auto reference = boxScaled(screen, width, height);
  std::vector<std::uint8_t> scaled = screen;
  if (bilinearScaler::suits(screenWidth, screenHeight, {width, height})) {
    scaled.assign(reference.size(), 0);
    bilinearScaler(screenWidth, screenHeight, {width, height})
        .scale(screen.data(), screenWidth * 4, scaled.data(), width * 4, 0, height);
  } else if (width != screenWidth || height != screenHeight) {
    scaled = reference;
  }
  auto capture = newNativeCapture();
  double pipeline = 0, box = 0, old = 0;
  for (auto _ : state) {
    auto jpeg = capture->Frame({width, height, quality, 15});
    if (!jpeg) {
      state.SkipWithError(jpeg.error().text.c_str());
      return;
    }
    auto ours = decoded(jpeg->data(), jpeg->size(), width, height);
    pipeline = psnr(ours, reference);
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, reference.data(), width, width * 4, height, TJPF_BGRX, &out, &size, TJSAMP_420, quality,
                TJFLAG_FASTDCT);
    auto before = decoded(out, size, width, height);
    box = psnr(before, reference);
    old = psnr(ours, before);
    tjFree(out);
    tjDestroy(handle);
  }
  state.counters["pipelinePSNR"] = pipeline;
  state.counters["boxPSNR"] = box;
  state.counters["scalerPSNR"] = psnr(scaled, reference);
  state.counters["oldPSNR"] = old;
}
FRAME_SIZES(BENCHMARK(frameQuality))->Iterations(1);

// The console table, then the pipeline over bare encoding of the same size and screen
// (medians when repeated): in real time, and in CPU time with the X server's share.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
      const std::string& name = run.run_name.function_name;
      if (name != "framePipeline" && name != "bareEncode") continue;
      auto server = run.counters.find("serverCPUms");
      times t{run.GetAdjustedRealTime(),
              run.GetAdjustedCPUTime() + (server == run.counters.end() ? 0 : server->second.value)};
      (name == "framePipeline" ? pipeline_ : bare_)[run.run_name.args] = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [args, time] : pipeline_) {
      auto bare = bare_.find(args);
      if (bare == bare_.end() || bare->second.real <= 0 || bare->second.cpu <= 0) continue;
      std::printf("pipeline/bare %-24s real %5.2f / %5.2f ms = %.2fx   cpu %5.2f / %5.2f ms = %.2fx\n", args.c_str(),
                  time.real, bare->second.real, time.real / bare->second.real, time.cpu, bare->second.cpu,
                  time.cpu / bare->second.cpu);
    }
  }

 private:
  struct times {
    double real = 0, cpu = 0;  // ms a frame
  };
  std::map<std::string, times> pipeline_, bare_;
};

void pcm16Float(benchmark::State& state) {
  const std::size_t frames = 480;
  const int channels = static_cast<int>(state.range(0));
  std::vector<std::uint8_t> samples(frames * channels * 4);
  for (std::size_t i = 0; i < samples.size(); i += 4) {
    float v = static_cast<float>((i % 2000) / 1000.0 - 1.0);
    std::memcpy(&samples[i], &v, 4);
  }
  for (auto _ : state) benchmark::DoNotOptimize(pcm16(samples, frames, channels, 32, true, false));
  state.counters["frames/s"] = benchmark::Counter(double(frames) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(pcm16Float)->Arg(2)->Arg(6);

void audioProfileReduce(benchmark::State& state) {
  // 200 ms of 48 kHz stereo: the most the queue hands over at once.
  std::vector<std::uint8_t> packet = {'C', 'V', 'A', '1', 0x80, 0xBB, 0, 0, 2, 0, 16, 0};
  for (std::uint64_t chunk = 0; chunk < 20; ++chunk) {
    auto tone = syntheticTone(chunk);
    packet.insert(packet.end(), tone.begin(), tone.end());
  }
  const char* profile = state.range(0) == 0 ? "light" : "balanced";
  for (auto _ : state) benchmark::DoNotOptimize(audioProfile(packet, profile));
  state.counters["frames/s"] = benchmark::Counter(9600.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(profile);
}
BENCHMARK(audioProfileReduce)->Arg(0)->Arg(1);

}  // namespace
}  // namespace oxae

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!oxae::startServer()) {
    std::fprintf(stderr, "bench_capture: Xvfb did not start\n");
    return 1;
  }
  oxae::ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  oxae::server.reset();
  return 0;
}
