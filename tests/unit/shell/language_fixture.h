#pragma once
// Points LOCALAPPDATA (XDG_DATA_HOME here) at a fresh folder and sets the native language.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/random.h"
#include "shell/native_language.h"

namespace oxae::test {

class languageFolder {
 public:
  languageFolder() {
    folder_ = std::filesystem::temp_directory_path() / ("oxae-shell-" + randomToken().value().substr(0, 12));
    std::filesystem::create_directories(folder_);
    setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  ~languageFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  void use(const std::string& code) { ASSERT_TRUE(saveNativeLanguage(code).has_value()); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace oxae::test
