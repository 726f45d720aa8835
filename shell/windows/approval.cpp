#include "shell/approval.h"

#include <algorithm>

#include "shell/windows/approval_window.h"
#include "shell/windows/wide.h"

namespace oxae {
namespace {

constexpr UINT promptFlags = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST;
static_assert(promptFlags == 0x00050124);
static_assert(IDYES == promptYes && IDNO == promptNo);

class messageBoxPrompts : public promptBackend {
 public:
  std::optional<std::string> unavailable() override { return std::nullopt; }

  // The message box runs its own modal loop on the calling thread, which is the prompt
  // task's own; it cannot be ended from here, only closed by its title.
  int ask(const contextPtr&, const std::string& title, const std::string& text) override {
    wide shownTitle(title);
    wide shownText(text);
    return MessageBoxW(nullptr, shownText.get(), shownTitle.get(), promptFlags);
  }

  bool close(const std::string& title) override {
    wide key(title);
    HWND window = FindWindowW(nullptr, key.get());
    if (!window) return false;
    PostMessageW(window, WM_CLOSE, 0, 0);
    return true;
  }

  void raise(const contextPtr& prompt, const std::string& title) override { raiseApproval(prompt, title); }
};

}  // namespace

void raiseApproval(const contextPtr& ctx, const std::string& title) {
  wide key(title);
  auto giveUp = std::chrono::steady_clock::now() + approvalSearchTime;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= giveUp) return;
    if (ctx->waitFor(std::min<std::chrono::steady_clock::duration>(approvalStep, giveUp - now))) return;
    HWND window = FindWindowW(nullptr, key.get());
    if (!window) continue;
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    BringWindowToTop(window);
    SetForegroundWindow(window);
    return;
  }
}

std::shared_ptr<promptBackend> systemPromptBackend() {
  static auto backend = std::make_shared<messageBoxPrompts>();
  return backend;
}

}  // namespace oxae
