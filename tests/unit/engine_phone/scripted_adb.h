#pragma once
// An ADB runner that answers from a script: each rule matches one exact argument list
// and answers once (or every time), in the order the rules were added. Every call is
// recorded; a call no rule answers fails and is kept for the test to see.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_safety.h"
#include "engine/phone/adb.h"

namespace oxae {

class scriptedAdb {
 public:
  scriptedAdb() : state_(std::make_shared<state>()) {}

  // Answers the next call with exactly these arguments.
  void on(std::vector<std::string> args, result<std::string> answer, bool everyTime = false) {
    mutexLock lock(state_->mu);
    state_->rules.push_back({std::move(args), std::move(answer), everyTime, false});
  }
  void onEvery(std::vector<std::string> args, result<std::string> answer) { on(std::move(args), std::move(answer), true); }

  adbRunner runner() const {
    return [state = state_](const adbCall& call) -> result<std::string> {
      mutexLock lock(state->mu);
      state->calls.push_back(call);
      for (auto& rule : state->rules) {
        if (rule.args != call.args || (rule.used && !rule.everyTime)) continue;
        rule.used = true;
        return rule.answer;
      }
      state->unexpected.push_back(call);
      return fail("no scripted answer");
    };
  }

  std::vector<adbCall> calls() const {
    mutexLock lock(state_->mu);
    return state_->calls;
  }
  std::vector<adbCall> unexpected() const {
    mutexLock lock(state_->mu);
    return state_->unexpected;
  }
  // Calls whose arguments begin with these.
  std::vector<adbCall> callsStartingWith(const std::vector<std::string>& prefix) const {
    std::vector<adbCall> out;
    for (auto& call : calls()) {
      if (call.args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.args.begin())) {
        out.push_back(call);
      }
    }
    return out;
  }

 private:
  struct rule {
    std::vector<std::string> args;
    result<std::string> answer;
    bool everyTime;
    bool used;
  };
  struct state {
    mutable mutex mu;
    std::vector<rule> rules GUARDED_BY(mu);
    std::vector<adbCall> calls GUARDED_BY(mu);
    std::vector<adbCall> unexpected GUARDED_BY(mu);
  };
  std::shared_ptr<state> state_;
};

inline std::string describe(const adbCall& call) {
  std::string text = "adb";
  for (const auto& arg : call.args) text += " " + arg;
  return text;
}

}  // namespace oxae
