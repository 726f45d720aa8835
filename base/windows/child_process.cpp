/*
 * Runs a program as a child process whose standard input, output and error are overlapped named
 * pipes, feeds it `input` and gathers its output under a time limit, a byte cap and the context's
 * cancellation. makeStreamPipe builds each pipe, inheritedHandles limits what the child inherits
 * to the three child ends, and runningChild makes sure the child is terminated on every early
 * return. One wait loop watches the process, the cancel event and the event of each pending
 * transfer, then finishes and restarts whichever transfers completed. Our copies of the child ends
 * must be closed after the start, or the reads would never see the end of the child's output.
 */
#include "base/child_process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_handle.h"

namespace oxae {
namespace {

using winHandle = uniqueHandle<HANDLE, ::CloseHandle>;

// Call this straight after the failing call, before anything else can overwrite GetLastError; the
// wait failure below captures its text before kill() for that reason.
std::string lastError(const char* what) {
  return std::string("child process: ") + what + ": error " + std::to_string(GetLastError());
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  // The first call only measures the UTF-16 length and the second fills the string; a size of 0 or
  // less gives an empty string.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it
// holds white space or quotes, backslashes doubled only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument falls through to the quoting path, so it is written as "" and still counts
  // as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line.push_back(*it);
  }
  line.push_back(L'"');
}

// Arguments are joined by single spaces; CreateProcessW, given no application name, takes the
// program from the first token.
std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    if (!line.empty()) line.push_back(L' ');
    appendQuoted(line, wide(arg));
  }
  return line;
}

// Our end of one standard stream (overlapped) and the child's end (inheritable,
// synchronous), made as a named pipe because anonymous pipes cannot be overlapped.
struct streamPipe {
  winHandle ours;
  winHandle theirs;
};

result<streamPipe> makeStreamPipe(bool childWrites) {
  // Process id, a per-process counter and the tick count make each name distinct, and
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail rather than join a pipe that already has the
  // name.
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\oxae-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  // The direction is seen from our end: inbound when the child writes (stdout, stderr), outbound
  // for stdin.
  DWORD direction = childWrites ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  HANDLE server = CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return fail(lastError("CreateNamedPipe"));
  streamPipe pipe;
  pipe.ours.reset(server);

  // Only the client end is made inheritable; the server end is created with no security
  // attributes.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE client = CreateFileW(name.c_str(), (childWrites ? GENERIC_WRITE : GENERIC_READ) | FILE_READ_ATTRIBUTES, 0, &inheritable, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // On failure `pipe` is destroyed on return, which closes the server end.
  if (client == INVALID_HANDLE_VALUE) return fail(lastError("CreateFile on pipe"));
  pipe.theirs.reset(client);
  return pipe;
}

// An overlapped transfer on one of our pipe ends. Its buffer and OVERLAPPED stay alive
// and in place until the system has let go of them (moved never, cancelled on the way out).
class transfer {
 public:
  // A manual-reset event that starts unsignalled; if creation fails, ready() is false and
  // runCaptured gives up before starting anything.
  transfer() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~transfer() { close(); }
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  bool ready() const { return static_cast<bool>(event_); }
  void attach(winHandle pipe) { pipe_ = std::move(pipe); }
  bool open() const { return static_cast<bool>(pipe_); }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  // Starts a read into the buffer; false when the pipe has ended.
  bool startRead() {
    reset();
    // A read that completes at once still signals the event and fills the OVERLAPPED, so both
    // outcomes are treated as pending and picked up by finish().
    if (ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    close();
    return false;
  }

  bool startWrite(std::string_view data) {
    reset();
    // Each write is capped at 1 MiB; runCaptured restarts with the remainder, so 2.5 MiB of input
    // goes out as 1 MiB, 1 MiB and 0.5 MiB.
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (WriteFile(pipe_.get(), data.data(), size, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    close();
    return false;
  }

  // Bytes moved by the finished transfer; none when it failed (the pipe is then closed).
  std::optional<std::string_view> finish() {
    pending_ = false;
    DWORD moved = 0;
    // Called without waiting, only after the event is signalled; a failure here, such as a broken
    // pipe when the child exits, ends this stream.
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &moved, FALSE)) {
      close();
      return std::nullopt;
    }
    return std::string_view(buffer_.data(), moved);
  }

  void close() {
    // The cancelled operation is waited for so the system no longer touches buffer_ or overlapped_
    // once the pipe closes or the object is destroyed.
    if (pending_) {
      CancelIoEx(pipe_.get(), &overlapped_);
      DWORD moved = 0;
      GetOverlappedResult(pipe_.get(), &overlapped_, &moved, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  // The event is manual-reset, so it is cleared before each operation or the loop would see the
  // previous completion again.
  void reset() {
    ResetEvent(event_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
  }

  winHandle pipe_;
  winHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  std::array<char, 16384> buffer_{};
};

// The attribute list that limits inheritance to the three handles the child needs.
class inheritedHandles {
 public:
  explicit inheritedHandles(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    // This sizing call reports the bytes needed for one attribute; its own failure is expected and
    // ignored.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    // The list refers to handles_ rather than copying it, so the array stays a member and the
    // class cannot be copied.
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~inheritedHandles() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  inheritedHandles(const inheritedHandles&) = delete;
  inheritedHandles& operator=(const inheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::array<HANDLE, 3> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The started child: terminated on every way out that has not seen its end.
class runningChild {
 public:
  explicit runningChild(HANDLE process) : process_(process) {}
  // Only kill() or exitCode() marks the child ended, so any return before either terminates it.
  ~runningChild() {
    if (!ended_) kill();
  }
  runningChild(const runningChild&) = delete;
  runningChild& operator=(const runningChild&) = delete;

  HANDLE handle() const { return process_.get(); }
  void kill() {
    TerminateProcess(process_.get(), 1);
    // Gives termination up to 5 seconds to take effect before the handle is released.
    WaitForSingleObject(process_.get(), 5000);
    ended_ = true;
  }
  // Called only after the process handle was signalled, so the code is final; 1 is reported if the
  // query fails.
  int exitCode() {
    ended_ = true;
    DWORD code = 1;
    GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

 private:
  winHandle process_;
  bool ended_ = false;
};

// Set when the context ends; the context's callback holds it too.
struct cancelEvent {
  // Held by shared_ptr so the context's callback can still set a valid event if it outlives
  // runCaptured.
  winHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

}  // namespace

result<capturedRun> runCaptured(const std::vector<std::string>& args, std::string_view input,
                                std::chrono::milliseconds timeLimit, const contextPtr& ctx, std::size_t outputCap) {
  using clock = std::chrono::steady_clock;
  if (args.empty()) return fail("child process: no program");
  const auto deadline = clock::now() + timeLimit;

  auto inPipe = makeStreamPipe(false);
  if (!inPipe) return std::unexpected(inPipe.error());
  auto outPipe = makeStreamPipe(true);
  if (!outPipe) return std::unexpected(outPipe.error());
  auto errPipe = makeStreamPipe(true);
  if (!errPipe) return std::unexpected(errPipe.error());
  auto cancelled = std::make_shared<cancelEvent>();
  transfer toChild, fromOut, fromErr;
  // Each transfer needs its event before any I/O starts, as does the cancel event.
  if (!cancelled->event || !toChild.ready() || !fromOut.ready() || !fromErr.ready()) return fail(lastError("CreateEvent"));

  inheritedHandles inherited({inPipe->theirs.get(), outPipe->theirs.get(), errPipe->theirs.get()});
  if (!inherited.list()) return fail(lastError("handle list"));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inPipe->theirs.get();
  startup.StartupInfo.hStdOutput = outPipe->theirs.get();
  startup.StartupInfo.hStdError = errPipe->theirs.get();
  startup.lpAttributeList = inherited.list();

  std::wstring line = commandLine(args);
  PROCESS_INFORMATION started{};
  // Handle inheritance is on, but the attribute list limits it to the three pipe ends in the
  // child's startup info.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &startup.StartupInfo, &started)) {
    return fail(lastError(("cannot start " + args[0]).c_str()));
  }
  CloseHandle(started.hThread);
  runningChild child(started.hProcess);
  // Only the child holds these ends now: their closing is how we see its end of output.
  inPipe->theirs.reset();
  outPipe->theirs.reset();
  errPipe->theirs.reset();
  toChild.attach(std::move(inPipe->ours));
  fromOut.attach(std::move(outPipe->ours));
  fromErr.attach(std::move(errPipe->ours));

  // The callback only sets the event, which wakes the wait below; the loop itself then sees
  // ctx->done(). unhook removes a non-zero hook on every return.
  auto hook = ctx->onCancel([cancelled] { SetEvent(cancelled->event.get()); });
  scopeExit unhook([&] {
    if (hook != 0) ctx->forget(hook);
  });

  capturedRun run;
  std::size_t written = 0;
  // With no input, stdin is closed at once so the child reads end of file immediately.
  if (input.empty()) {
    toChild.close();
  } else {
    toChild.startWrite(input);
  }
  fromOut.startRead();
  fromErr.startRead();

  bool overCap = false;
  // A failed finish means the stream ended and it is not restarted, so it drops out of the wait
  // list. The cap is checked before appending: with cap 100, 90 bytes held and 20 arriving, 110 >
  // 100 fails and nothing is added.
  auto collect = [&](transfer& stream, std::string& sink) {
    auto got = stream.finish();
    if (!got) return;
    if (sink.size() + got->size() > outputCap) {
      overCap = true;
      return;
    }
    sink.append(*got);
    stream.startRead();
  };

  bool ended = false;
  while (!ended) {
    if (ctx->done()) {
      child.kill();
      return std::unexpected(*ctx->err());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      child.kill();
      return fail(timeLimitText);
    }
    // The process handle comes first, so WAIT_OBJECT_0 means the child ended; at most five handles
    // are waited on.
    std::vector<HANDLE> waited{child.handle(), cancelled->event.get()};
    for (transfer* stream : {&toChild, &fromOut, &fromErr}) {
      if (stream->pending()) waited.push_back(stream->event());
    }
    // A positive remainder is clamped below INFINITE so a very long limit never becomes an endless
    // wait.
    DWORD wait = static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
    DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(waited.size()), waited.data(), FALSE, wait);
    if (woke == WAIT_FAILED) {
      std::string failure = lastError("WaitForMultipleObjects");
      child.kill();
      return fail(failure);
    }
    // WaitForMultipleObjects reports only the lowest signalled index, so each transfer's event is
    // polled with a zero wait below.
    if (woke == WAIT_OBJECT_0) ended = true;

    if (toChild.pending() && WaitForSingleObject(toChild.event(), 0) == WAIT_OBJECT_0) {
      auto sent = toChild.finish();
      if (sent) written += sent->size();
      // A child that closed its input does not get the rest.
      if (!sent || written >= input.size()) {
        toChild.close();
      } else {
        toChild.startWrite(input.substr(written));
      }
    }
    if (fromOut.pending() && WaitForSingleObject(fromOut.event(), 0) == WAIT_OBJECT_0) collect(fromOut, run.out);
    if (fromErr.pending() && WaitForSingleObject(fromErr.event(), 0) == WAIT_OBJECT_0) collect(fromErr, run.err);
    if (overCap) {
      child.kill();
      return fail(outputCapText);
    }
  }
  // After the end whatever the child wrote is already in the pipes: take what completes
  // at once and stop, without waiting for descendants that may still hold the write ends.
  for (auto [stream, sink] : {std::pair{&fromOut, &run.out}, std::pair{&fromErr, &run.err}}) {
    // Only reads already complete are taken; a pending one that is not yet signalled is left, and
    // closed when the transfer is destroyed.
    while (stream->pending() && WaitForSingleObject(stream->event(), 0) == WAIT_OBJECT_0) {
      collect(*stream, *sink);
      if (overCap) return fail(outputCapText);
    }
  }
  // exitCode() marks the child ended, so the destructor no longer terminates it.
  run.exitCode = child.exitCode();
  return run;
}

}  // namespace oxae
