#include "shell/approval.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/random.h"
#include "base/settings.h"
#include "base/task.h"
#include "shell/native_language.h"

namespace oxae {
namespace {

// The one-slot result: the prompt task can always deliver its answer, even after
// nobody waits for it any more.
struct promptSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> code;
  bool callerEnded = false;

  void deliver(int answer) {
    {
      std::lock_guard lock(mu);
      if (code) return;
      code = answer;
    }
    cv.notify_all();
  }
  void endCaller() {
    {
      std::lock_guard lock(mu);
      callerEnded = true;
    }
    cv.notify_all();
  }
};

}  // namespace

bool approveQuestion(const contextPtr& ctx, const std::string& title, const std::string& text) {
  return approveQuestion(ctx, title, text, systemPromptBackend());
}

bool approveQuestion(const contextPtr& ctx, const std::string& title, const std::string& text,
                     const std::shared_ptr<promptBackend>& backend) {
  if (auto why = backend->unavailable()) {
    logLine("approval refused: " + *why);
    return false;
  }
  if (ctx->done()) return false;
  std::string shownTitle = nativeText(title);
  std::string shownText = nativeText(text);

  auto prompt = context::withCancel(ctx);
  task raiser("prompt-raise", [backend, prompt, shownTitle](const contextPtr&) { backend->raise(prompt, shownTitle); });

  auto slot = std::make_shared<promptSlot>();
  // The prompt task may outlive this call (a box nobody could close): it owns what it
  // uses, and a stop that finds it still running hands it to the reaper.
  task asker("prompt", [backend, ctx, prompt, slot, shownTitle, shownText](const contextPtr&) {
    if (ctx->done()) {
      slot->deliver(promptFailed);
      return;
    }
    slot->deliver(backend->ask(prompt, shownTitle, shownText));
  });
  struct endTasks {
    task& raiser;
    task& asker;
    contextPtr prompt;
    ~endTasks() {
      prompt->cancel();
      (void)raiser.stop();
      (void)asker.stop(approvalStep);
    }
  } ending{raiser, asker, prompt};

  auto hook = ctx->onCancel([slot] { slot->endCaller(); });
  struct forgetHook {
    const contextPtr& ctx;
    signal::callbackId id;
    ~forgetHook() {
      if (id) ctx->forget(id);
    }
  } forget{ctx, hook};

  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->code || slot->callerEnded; });
  if (slot->code) {
    int code = *slot->code;
    lock.unlock();
    // A "Yes" that arrives after the caller gave up never approves.
    return code == promptYes && !ctx->done();
  }
  lock.unlock();

  auto giveUp = std::chrono::steady_clock::now() + approvalSearchTime;
  for (;;) {
    if (backend->close(shownTitle)) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= giveUp) return false;
    auto next = std::min(now + approvalStep, giveUp);
    lock.lock();
    bool answered = slot->cv.wait_until(lock, next, [&] { return slot->code.has_value(); });
    lock.unlock();
    if (answered) return false;
  }
}

std::string cleanLabel(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  // Bytes below 0x20 and 0x7F never occur inside a multi-byte UTF-8 sequence, so
  // dropping them byte by byte removes exactly those characters.
  for (char c : label) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

result<std::string> approvalTag() {
  auto token = randomToken();
  if (!token) return std::unexpected(token.error());
  return token->substr(0, 8);
}

approvalPrompt desktopPrompt(const std::string& label, const std::string& tag) {
  return {
      "Corvane (Konfirmasi " + tag + ")",
      "Permintaan akses dari " + cleanLabel(label) +
          ".\n\n"
          "Izinkan perangkat ini melihat layar, mendengar audio, dan mengendalikan Windows? Setujui hanya "
          "perangkat yang Anda kenal.\n\n"
          "Hentikan berbagi mencabut akses.",
  };
}

approvalPrompt websitePrompt(const std::string& origin, const std::string& tag) {
  return {
      "Corvane (Izin situs " + tag + ")",
      "Izinkan situs resmi Corvane mengendalikan Mulai Berbagi dan Berhenti Berbagi pada PC ini?\n\n" + origin +
          "\n\n"
          "Setiap permintaan koneksi dari HP tetap memerlukan persetujuan Anda di PC.",
  };
}

bool approveDesktop(const contextPtr& ctx, const std::string& label) {
  return approveDesktop(ctx, label, systemPromptBackend());
}

bool approveDesktop(const contextPtr& ctx, const std::string& label, const std::shared_ptr<promptBackend>& backend) {
  auto tag = approvalTag();
  if (!tag) {
    logLine("approval refused: " + tag.error().text);
    return false;
  }
  auto prompt = desktopPrompt(label, *tag);
  return approveQuestion(ctx, prompt.title, prompt.text, backend);
}

bool approveWebsite(const contextPtr& ctx) { return approveWebsite(ctx, systemPromptBackend()); }

bool approveWebsite(const contextPtr& ctx, const std::shared_ptr<promptBackend>& backend) {
  auto tag = approvalTag();
  if (!tag) {
    logLine("approval refused: " + tag.error().text);
    return false;
  }
  auto prompt = websitePrompt(currentSettings().mirrorOrigin, *tag);
  return approveQuestion(ctx, prompt.title, prompt.text, backend);
}

}  // namespace oxae
