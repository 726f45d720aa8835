#include "capture/linux/frame_planes.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/scale_argb.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/thread_safety.h"

namespace oxae {

// What the caller and the helper share: the strips of the job in hand, handed out one
// at a time through next, so a helper that wakes late takes only what is left.
struct framePlanes::share {
  using stripFn = std::function<void(int)>;

  mutex mu;
  conditionVariable wake;  // a job was posted, or the helper is to stop
  conditionVariable idle;  // the helper left a job
  const stripFn* work GUARDED_BY(mu) = nullptr;
  int strips GUARDED_BY(mu) = 0;
  std::uint64_t posted GUARDED_BY(mu) = 0;
  bool open GUARDED_BY(mu) = false;
  bool helping GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  std::atomic<int> next{0};

  void take(const stripFn& fn, int count) {
    for (int strip = next.fetch_add(1); strip < count; strip = next.fetch_add(1)) fn(strip);
  }

  // Runs fn for every strip on the calling thread and, when it is free, the helper.
  // Returns once every strip is done and the helper holds nothing of the job.
  void run(const stripFn& fn, int count) {
    {
      mutexLock lock(mu);
      work = &fn;
      strips = count;
      next.store(0);
      open = true;
      ++posted;
    }
    wake.notify_one();
    take(fn, count);
    mutexLock lock(mu);
    open = false;
    while (helping) idle.wait(lock);
  }

  // The helper thread's body: takes strips of each job posted until its task stops.
  static void help(const std::shared_ptr<share>& self, const contextPtr& ctx) {
    auto hook = ctx->onCancel([self] {
      {
        mutexLock lock(self->mu);
        self->stopping = true;
      }
      self->wake.notify_all();
    });
    self->serve();
    ctx->forget(hook);
  }

  void serve() {
    std::uint64_t seen = 0;
    mutexLock lock(mu);
    for (;;) {
      while (!stopping && !(open && posted != seen)) wake.wait(lock);
      if (stopping) return;
      seen = posted;
      helping = true;
      const stripFn* fn = work;
      int count = strips;
      lock.unlock();
      take(*fn, count);
      lock.lock();
      helping = false;
      idle.notify_all();
    }
  }
};

framePlanes::framePlanes() : share_(std::make_shared<share>()) {
  // libyuv picks its SIMD code on first use; doing it here keeps two threads from
  // racing to.
  static std::once_flag cpuKnown;
  std::call_once(cpuKnown, [] { libyuv::InitCpuFlags(); });
}

framePlanes::~framePlanes() { helper_.stop(); }

status framePlanes::make(const std::uint8_t* screen, int rowBytes, int width, int height, frameSize fitted) {
  if (!screen || width <= 0 || height <= 0 || rowBytes < width * 4 || fitted.width <= 0 || fitted.height <= 0 ||
      fitted.width > width || fitted.height > height)
    return fail("capture failed");
  const bool scaling = fitted.width != width || fitted.height != height;
  const int chromaWidth = (fitted.width + 1) / 2;
  const auto pixels = static_cast<std::size_t>(fitted.width) * fitted.height;
  y_.resize(pixels);
  u_.resize(static_cast<std::size_t>(chromaWidth) * ((fitted.height + 1) / 2));
  v_.resize(u_.size());
  if (scaling) scaled_.resize(pixels * 4);
  size_ = fitted;

  std::atomic<bool> failed{false};
  const int outRowBytes = fitted.width * 4;
  share::stripFn strip = [&](int index) {
    const int top = index * stripRows;
    const int rows = std::min(stripRows, fitted.height - top);
    const std::uint8_t* source = screen + static_cast<std::size_t>(top) * rowBytes;
    int sourceRowBytes = rowBytes;
    if (scaling) {
      // The clip computes each row as scaling the whole screen would, so strips meet
      // without seams.
      if (libyuv::ARGBScaleClip(screen, rowBytes, width, height, scaled_.data(), outRowBytes, fitted.width,
                                fitted.height, 0, top, fitted.width, rows, libyuv::kFilterBox) != 0) {
        failed = true;
        return;
      }
      source = scaled_.data() + static_cast<std::size_t>(top) * outRowBytes;
      sourceRowBytes = outRowBytes;
    }
    // libyuv's "ARGB" is B, G, R, A in memory, our BGRX; J420 is JPEG's full range.
    const std::size_t chromaOffset = static_cast<std::size_t>(top / 2) * chromaWidth;
    if (libyuv::ARGBToJ420(source, sourceRowBytes, y_.data() + static_cast<std::size_t>(top) * fitted.width,
                           fitted.width, u_.data() + chromaOffset, chromaWidth, v_.data() + chromaOffset, chromaWidth,
                           fitted.width, rows) != 0)
      failed = true;
  };
  const int strips = (fitted.height + stripRows - 1) / stripRows;
  if (strips > 1 && !helper_.running() && std::thread::hardware_concurrency() > 1)
    helper_ = task("frame-planes", [held = share_](const contextPtr& ctx) { share::help(held, ctx); });
  if (helper_.running()) {
    share_->run(strip, strips);
  } else {
    for (int index = 0; index < strips; ++index) strip(index);
  }
  if (failed) return fail("capture failed");
  return {};
}

jpegPlanes framePlanes::planes() const {
  return {y_.data(), u_.data(), v_.data(), size_.width, (size_.width + 1) / 2};
}

}  // namespace oxae
