#include "capture/linux/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_handle.h"

namespace oxae {
namespace {

using clock = std::chrono::steady_clock;

// The texts the Windows capture gives for the same situations, so the rest of the
// program (and the viewer) cannot tell the platforms apart.
constexpr const char* noServer = "Windows audio device unavailable";
constexpr const char* noDevice = "No default Windows playback device";
constexpr const char* cannotStart = "Windows audio capture could not start";
constexpr const char* deviceGone = "Windows playback device changed; select Mobile again";
constexpr const char* captureFailed = "Windows audio capture failed";

// How long one turn of the main loop may wait, so a cancelled context is seen soon.
constexpr auto turnLimit = std::chrono::milliseconds(20);
// An idle sink otherwise fills its monitor in bursts of up to two seconds.
constexpr pa_usec_t fragmentTime = 10'000;
constexpr std::uint32_t lowestRate = 8'000;
constexpr std::uint32_t highestRate = 192'000;
constexpr std::uint32_t usualRate = 48'000;

void closeContext(pa_context* server) {
  pa_context_disconnect(server);
  pa_context_unref(server);
}
void closeStream(pa_stream* stream) {
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}
using mainloopHandle = uniqueHandle<pa_mainloop*, pa_mainloop_free>;
using contextHandle = uniqueHandle<pa_context*, closeContext>;
using streamHandle = uniqueHandle<pa_stream*, closeStream>;
using operationHandle = uniqueHandle<pa_operation*, pa_operation_unref>;

// What the server has told us so far. Every callback runs on the capture task's own
// thread, inside a turn of its main loop, so nothing here needs a lock.
struct session {
  const chunkSink* sink = nullptr;
  int rate = 0;
  int channels = 0;
  clock::time_point lastData;
  const char* failure = nullptr;

  bool serverAnswered = false;
  std::string defaultSink;
  bool sinkAnswered = false;
  bool sinkFound = false;
  std::string monitor;
  pa_sample_spec sinkSpec{};

  // Once recording, a different default sink means the PC now plays elsewhere.
  bool watching = false;
  bool defaultChanged = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto& state = *static_cast<session*>(data);
  state.serverAnswered = true;
  if (info && info->default_sink_name) state.defaultSink = info->default_sink_name;
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int last, void* data) {
  auto& state = *static_cast<session*>(data);
  if (last != 0) {
    state.sinkAnswered = true;
    return;
  }
  if (!info || !info->monitor_source_name) return;
  state.sinkFound = true;
  state.monitor = info->monitor_source_name;
  state.sinkSpec = info->sample_spec;
}

void onDefaultCheck(pa_context*, const pa_server_info* info, void* data) {
  auto& state = *static_cast<session*>(data);
  if (!info || !state.watching) return;
  const std::string now = info->default_sink_name ? info->default_sink_name : "";
  if (now != state.defaultSink) state.defaultChanged = true;
}

void onServerEvent(pa_context* server, pa_subscription_event_type_t event, std::uint32_t, void* data) {
  if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  operationHandle query(pa_context_get_server_info(server, onDefaultCheck, data));
}

void take(session& state, const void* data, std::size_t bytes) {
  const std::size_t frameBytes = static_cast<std::size_t>(state.channels) * 2;
  const std::size_t whole = bytes / frameBytes * frameBytes;
  if (whole == 0) return;
  // Starts as zeros: a hole in the stream is silence.
  std::vector<std::uint8_t> pcm(whole);
  if (data) std::memcpy(pcm.data(), data, whole);
  state.lastData = clock::now();
  (*state.sink)(state.rate, state.channels, std::move(pcm));
}

void onReadable(pa_stream* stream, std::size_t, void* data) {
  auto& state = *static_cast<session*>(data);
  while (pa_stream_readable_size(stream) > 0) {
    const void* samples = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &samples, &bytes) < 0) {
      state.failure = captureFailed;
      return;
    }
    if (bytes == 0) return;
    take(state, samples, bytes);
    pa_stream_drop(stream);
  }
}

// One turn of the main loop, waiting at most `most` for the server.
bool turn(pa_mainloop* loop, clock::duration most) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(most).count();
  if (pa_mainloop_prepare(loop, static_cast<int>(std::clamp<long long>(micros, 0, 1'000'000))) < 0) return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  return pa_mainloop_dispatch(loop) >= 0;
}

enum class settled { met, cancelled, expired, broken };

status record(const pulseTimings& timings, const contextPtr& ctx, const chunkSink& sink, readiness& ready) {
  // Declared first so it outlives every handle whose callbacks point at it.
  session state;
  state.sink = &sink;

  mainloopHandle loop(pa_mainloop_new());
  if (!loop) return fail(noServer);
  contextHandle server(pa_context_new(pa_mainloop_get_api(loop.get()), "Oxae-bridge"));
  if (!server) return fail(noServer);
  // No server means nothing plays: starting one would only record silence.
  if (pa_context_connect(server.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(noServer);

  // Every answer is awaited by turning the loop with a deadline, so a server that
  // stops answering cannot hold this task past its context or the setup limit.
  const auto deadline = clock::now() + timings.setupWait;
  auto settle = [&](auto met) {
    for (;;) {
      if (ctx->done()) return settled::cancelled;
      if (met()) return settled::met;
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(server.get()))) return settled::broken;
      const auto now = clock::now();
      if (now >= deadline) return settled::expired;
      if (!turn(loop.get(), std::min<clock::duration>(turnLimit, deadline - now))) return settled::broken;
    }
  };
  auto setupFailure = [](settled outcome) -> status {
    if (outcome == settled::cancelled) return {};
    return fail(noServer);
  };

  if (auto got = settle([&] { return pa_context_get_state(server.get()) == PA_CONTEXT_READY; }); got != settled::met)
    return setupFailure(got);

  // Subscribed before asking for the default sink, so no change between the two is missed.
  pa_context_set_subscribe_callback(server.get(), onServerEvent, &state);
  operationHandle subscribed(pa_context_subscribe(server.get(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
  if (!subscribed) return fail(noServer);

  operationHandle serverQuery(pa_context_get_server_info(server.get(), onServerInfo, &state));
  if (!serverQuery) return fail(noServer);
  if (auto got = settle([&] { return state.serverAnswered; }); got != settled::met) return setupFailure(got);
  if (state.defaultSink.empty()) return fail(noDevice);

  operationHandle sinkQuery(
      pa_context_get_sink_info_by_name(server.get(), state.defaultSink.c_str(), onSinkInfo, &state));
  if (!sinkQuery) return fail(noServer);
  if (auto got = settle([&] { return state.sinkAnswered; }); got != settled::met) return setupFailure(got);
  if (!state.sinkFound) return fail(noDevice);
  state.watching = true;

  // The sink's own rate; its channels mixed down by the server, which knows their layout.
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = state.sinkSpec.rate >= lowestRate && state.sinkSpec.rate <= highestRate ? state.sinkSpec.rate : usualRate;
  spec.channels = state.sinkSpec.channels >= 2 ? 2 : 1;
  pa_channel_map layout{};
  if (spec.channels == 2)
    pa_channel_map_init_stereo(&layout);
  else
    pa_channel_map_init_mono(&layout);
  state.rate = static_cast<int>(spec.rate);
  state.channels = spec.channels;

  streamHandle stream(pa_stream_new(server.get(), "Playback for the viewer", &spec, &layout));
  if (!stream) return fail(cannotStart);
  pa_stream_set_read_callback(stream.get(), onReadable, &state);
  pa_buffer_attr buffering{};
  buffering.maxlength = static_cast<std::uint32_t>(-1);
  buffering.tlength = static_cast<std::uint32_t>(-1);
  buffering.prebuf = static_cast<std::uint32_t>(-1);
  buffering.minreq = static_cast<std::uint32_t>(-1);
  buffering.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentTime, &spec));
  // Never moved to another source when this sink goes: the fallback could be a microphone.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream.get(), state.monitor.c_str(), &buffering, flags) < 0) return fail(cannotStart);

  if (auto got = settle([&] { return pa_stream_get_state(stream.get()) != PA_STREAM_CREATING; }); got != settled::met)
    return setupFailure(got);
  if (pa_stream_get_state(stream.get()) != PA_STREAM_READY) return fail(cannotStart);

  ready.deliver({});
  state.lastData = clock::now();

  while (!ctx->done()) {
    if (state.failure) return fail(state.failure);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(server.get())) ||
        pa_stream_get_state(stream.get()) != PA_STREAM_READY || state.defaultChanged)
      return fail(deviceGone);
    const auto now = clock::now();
    // A suspended sink plays nothing and so sends nothing; that is no stall.
    if (pa_stream_is_suspended(stream.get()) == 1)
      state.lastData = now;
    else if (now - state.lastData > timings.stallLimit)
      return fail(captureFailed);
    if (!turn(loop.get(), turnLimit)) return fail(deviceGone);
  }
  return {};
}

}  // namespace

captureLoop pulseCapture(pulseTimings timings) {
  return [timings](const contextPtr& ctx, const chunkSink& sink, readiness& ready) -> status {
    status outcome = record(timings, ctx, sink, ready);
    // Exactly one value reaches the readiness queue: success once recording, or this.
    ready.deliver(outcome);
    return outcome;
  };
}

}  // namespace oxae
