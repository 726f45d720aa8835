#include "shell/approval.h"

#include <map>
#include <mutex>

#include "base/log.h"
#include "shell/linux/zenity.h"

namespace oxae {
namespace {

// Prompts are zenity processes; a prompt is closed by ending its process, so its
// answer can never arrive late.
class zenityPrompts : public promptBackend {
 public:
  std::optional<std::string> unavailable() override {
    if (!hasDisplay()) return "no display to show the prompt on (DISPLAY is not set)";
    return std::nullopt;
  }

  int ask(const contextPtr& prompt, const std::string& title, const std::string& text) override {
    auto child = childProcess::start({"zenity", "--question", "--no-markup", "--default-cancel", "--title=" + title,
                                      "--text=" + text});
    if (!child) {
      logLine("approval refused: zenity could not be started");
      return promptFailed;
    }
    std::multimap<std::string, std::shared_ptr<childProcess>>::iterator entry;
    {
      std::lock_guard lock(mu_);
      entry = shown_.emplace(title, child);
    }
    auto hook = prompt->onCancel([child] { child->terminate(); });
    int code = child->wait();
    if (hook) prompt->forget(hook);
    {
      std::lock_guard lock(mu_);
      shown_.erase(entry);
    }
    if (code == 0) return promptYes;
    if (code == 1) return promptNo;
    return promptFailed;
  }

  bool close(const std::string& title) override {
    std::lock_guard lock(mu_);
    auto found = shown_.find(title);
    if (found == shown_.end()) return false;
    found->second->terminate();
    return true;
  }

  // zenity maps its window on top by itself; without a window manager there is
  // nothing to ask for.
  void raise(const contextPtr&, const std::string&) override {}

 private:
  std::mutex mu_;
  std::multimap<std::string, std::shared_ptr<childProcess>> shown_;
};

}  // namespace

std::shared_ptr<promptBackend> systemPromptBackend() {
  static auto backend = std::make_shared<zenityPrompts>();
  return backend;
}

}  // namespace oxae
