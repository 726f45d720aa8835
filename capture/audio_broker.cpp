#include "capture/audio_broker.h"


namespace oxae {
namespace {

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

void readiness::deliver(status outcome) {
  {
    mutexLock lock(mu_);
    if (value_) return;
    value_ = std::move(outcome);
  }
  cv_.notify_all();
}

std::optional<status> readiness::waitFor(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  mutexLock lock(mu_);
  while (!value_ && cv_.wait_until(lock, deadline) != std::cv_status::timeout) {
  }
  return value_;
}

audioBroker::audioBroker(captureLoop loop, timings waits) : loop_(std::move(loop)), waits_(waits) {}

audioBroker::~audioBroker() {
  mutexLock operation(operation_);
  (void)stopRunning();
}

void audioBroker::append(shared& state, const contextPtr& ctx, int rate, int channels, std::vector<std::uint8_t> pcm) {
  mutexLock lock(state.mu);
  if (ctx->done()) return;
  if (pcm.size() > audioQueueBytes) pcm.erase(pcm.begin(), pcm.end() - audioQueueBytes);
  state.queued += pcm.size();
  state.chunks.push_back({rate, channels, std::move(pcm)});
  while (state.chunks.size() > 1) {
    if (state.queued > audioQueueBytes) {
      state.queued -= state.chunks.front().pcm.size();
      state.chunks.pop_front();
      continue;
    }
    while (state.chunks.size() > audioQueueChunks) {
      state.queued -= state.chunks.front().pcm.size();
      state.chunks.pop_front();
    }
    break;
  }
}

// Caller holds operation_.
status audioBroker::stopRunning() {
  {
    mutexLock lock(state_->mu);
    state_->done = nullptr;
    state_->chunks.clear();
    state_->queued = 0;
  }
  // A capture stuck past the wait is handed to the reaper, which joins it once it ends.
  if (!capture_.stop(waits_.stopWait)) return fail("audio capture is still stopping");
  return {};
}

status audioBroker::set(const std::string& mode) {
  if (mode != "desktop" && mode != "mobile") return fail("invalid audio mode");
  mutexLock operation(operation_);
  if (auto stopped = stopRunning(); !stopped) return stopped;
  if (mode == "desktop") return {};

  // The capture belongs to the broker, not to whoever asked for it.
  auto ready = std::make_shared<readiness>();
  auto done = std::make_shared<signal>();
  {
    mutexLock lock(state_->mu);
    state_->done = done;
    state_->issue.clear();
  }
  // The task holds only shared state, so a broker dropped while a stuck capture still
  // runs leaves nothing dangling.
  capture_ = task("audio-capture", [loop = loop_, state = state_, ready, done](const contextPtr& ctx) {
    chunkSink sink = [state, ctx](int rate, int channels, std::vector<std::uint8_t> pcm) {
      append(*state, ctx, rate, channels, std::move(pcm));
    };
    status outcome = loop ? loop(ctx, sink, *ready) : fail("audio capture is not available");
    if (!outcome) {
      mutexLock lock(state->mu);
      // A capture that was already replaced does not overwrite its successor's issue.
      if (state->done == done) state->issue = outcome.error().text;
    }
    ready->deliver(outcome);
    done->raise();
  });

  auto outcome = ready->waitFor(waits_.startWait);
  if (!outcome) {
    capture_.ctx()->cancel();
    return fail("audio capture timed out");
  }
  if (!*outcome) {
    // The loop may report before its task has stored the issue; whoever drains next
    // must see it either way.
    {
      mutexLock lock(state_->mu);
      if (state_->done == done) state_->issue = outcome->error().text;
    }
    capture_.ctx()->cancel();
    return *outcome;
  }
  return {};
}

audioPacket audioBroker::packet() {
  mutexLock lock(state_->mu);
  audioPacket out;
  out.issue = state_->issue;
  if (state_->chunks.empty()) return out;
  const audioChunk& first = state_->chunks.front();
  out.bytes.resize(12 + state_->queued);
  std::copy_n("CVA1", 4, out.bytes.begin());
  put32(&out.bytes[4], static_cast<std::uint32_t>(first.rate));
  put16(&out.bytes[8], static_cast<std::uint16_t>(first.channels));
  put16(&out.bytes[10], 16);
  std::size_t at = 12;
  for (const auto& chunk : state_->chunks) {
    std::copy(chunk.pcm.begin(), chunk.pcm.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += chunk.pcm.size();
  }
  state_->chunks.clear();
  state_->queued = 0;
  return out;
}

}  // namespace oxae
