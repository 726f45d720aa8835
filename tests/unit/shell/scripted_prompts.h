#pragma once
// A prompt backend driven by the test: it records what was shown and answers when told.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/approval.h"

namespace oxae::test {

class scriptedPrompts : public promptBackend {
 public:
  struct shownPrompt {
    std::string title;
    std::string text;
  };

  // Answer given at once by ask, when set.
  std::optional<int> immediate;
  // Whether close() finds an open prompt.
  bool findable = true;
  // When set, ask answers with this code as soon as its prompt context ends.
  std::optional<int> answerWhenAbandoned;
  std::optional<std::string> missing;

  std::optional<std::string> unavailable() override { return missing; }

  int ask(const contextPtr& prompt, const std::string& title, const std::string& text) override {
    std::unique_lock lock(mu_);
    shown_.push_back({title, text});
    open_[title] = true;
    cv_.notify_all();
    if (immediate) return finish(title, *immediate);
    if (answerWhenAbandoned) {
      lock.unlock();
      prompt->wait();
      lock.lock();
      return finish(title, *answerWhenAbandoned);
    }
    cv_.wait(lock, [&] { return answers_.contains(title) || closed_.contains(title); });
    if (closed_.contains(title)) return finish(title, promptFailed);
    return finish(title, answers_[title]);
  }

  bool close(const std::string& title) override {
    std::lock_guard lock(mu_);
    ++closeCalls_;
    if (!findable || !open_[title]) return false;
    closed_[title] = true;
    cv_.notify_all();
    return true;
  }

  void raise(const contextPtr& prompt, const std::string& title) override {
    {
      std::lock_guard lock(mu_);
      raised_.push_back(title);
    }
    prompt->waitFor(approvalSearchTime);
  }

  // Answers the open prompt with this title.
  void answer(const std::string& title, int code) {
    std::lock_guard lock(mu_);
    answers_[title] = code;
    cv_.notify_all();
  }
  // Lets every prompt still waiting end, so no task outlives the test.
  void release() {
    std::lock_guard lock(mu_);
    for (auto& [title, isOpen] : open_) closed_[title] = true;
    findable = true;
    cv_.notify_all();
  }
  bool waitShown(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return shown_.size() >= count; });
  }
  bool waitFinished(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_ >= count; });
  }

  std::vector<shownPrompt> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  std::vector<std::string> raised() {
    std::lock_guard lock(mu_);
    return raised_;
  }
  int closeCalls() {
    std::lock_guard lock(mu_);
    return closeCalls_;
  }
  bool wasClosed(const std::string& title) {
    std::lock_guard lock(mu_);
    return closed_.contains(title);
  }

 private:
  int finish(const std::string& title, int code) {
    open_[title] = false;
    ++finished_;
    cv_.notify_all();
    return code;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<shownPrompt> shown_;
  std::vector<std::string> raised_;
  std::map<std::string, bool> open_;
  std::map<std::string, bool> closed_;
  std::map<std::string, int> answers_;
  std::size_t finished_ = 0;
  int closeCalls_ = 0;
};

}  // namespace oxae::test
