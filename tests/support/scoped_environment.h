#pragma once
// Environment variables set (or removed) for one test and put back afterwards, in
// reverse order, so a variable set twice ends with its value from before the test.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxae {

class scopedEnvironment {
 public:
  scopedEnvironment() = default;
  scopedEnvironment(const scopedEnvironment&) = delete;
  scopedEnvironment& operator=(const scopedEnvironment&) = delete;
  ~scopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // No value removes the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace oxae
