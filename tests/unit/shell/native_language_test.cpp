#include "shell/native_language.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace oxae {
namespace fs = std::filesystem;

class NativeLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/oxae-lang-XXXXXX";
    root = mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    file = root / "Oxa-bridge" / "language.json";
    // Start every case from English.
    ASSERT_TRUE(saveNativeLanguage("en"));
    fs::remove(file);
  }
  void TearDown() override { fs::remove_all(root); }

  void store(const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  fs::path root, file;
};

TEST_F(NativeLanguage, TranslationTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"Pemasangan Oxae-bridge gagal: disk penuh", "Oxae-bridge installation failed: disk penuh"},
      {"Untuk berhenti, pilih Tutup Oxae-bridge di tray.", "To stop, select Quit Oxae-bridge in the tray."},
      {"Tutup Oxae-bridge", "Quit Oxae-bridge"},
      {"Corvane (Konfirmasi ab12cd34)", "Corvane (Confirmation ab12cd34)"},
      {"Ombrix belum siap (versi 2.0). Log kesalahan: C:\\x.log", "Ombrix is not ready (version 2.0). Error log: C:\\x.log"},
      {"Oxae-bridge (Izin Ombrix)", "Oxae-bridge (Ombrix Permission)"},
      {"Tautan Corvane tidak valid", "Invalid Corvane link"},
      {"tidak ada frasa di sini", "tidak ada frasa di sini"},
      {"", ""},
  };
  for (const auto& [indonesian, english] : cases) EXPECT_EQ(nativeText(indonesian), english) << indonesian;
}

TEST_F(NativeLanguage, ReplacedTextIsNotScannedAgain) {
  // "Buka Ombrix" becomes "Open Ombrix"; nothing of the output is matched again.
  EXPECT_EQ(nativeText("Buka OmbrixBuka Corvane"), "Open OmbrixOpen Corvane");
}

TEST_F(NativeLanguage, FileContentDecides) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"id\"", "id"}, {"\"en\"", "en"}, {"\"fr\"", "en"}, {"id", "en"}, {"[\"id\"]", "en"}, {"\"id\" x", "en"}, {"", "en"},
  };
  for (const auto& [content, want] : cases) {
    ASSERT_TRUE(saveNativeLanguage("en"));
    store(content);
    loadNativeLanguage();
    EXPECT_EQ(nativeLanguage(), want) << content;
  }
  fs::remove(file);
  loadNativeLanguage();
  EXPECT_EQ(nativeText("Buka Corvane"), "Open Corvane");
}

TEST_F(NativeLanguage, IndonesianLeavesTextsAlone) {
  store("\"id\"");
  loadNativeLanguage();
  EXPECT_EQ(nativeText("Tutup Oxae-bridge"), "Tutup Oxae-bridge");
  ASSERT_TRUE(saveNativeLanguage("en"));
}

TEST_F(NativeLanguage, SaveWritesOwnerOnlyAndRefusesOtherCodes) {
  ASSERT_TRUE(saveNativeLanguage("id"));
  EXPECT_EQ(*readFileLimited(file, 100), "\"id\"");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(nativeLanguage(), "id");
  EXPECT_FALSE(saveNativeLanguage("de"));
  EXPECT_FALSE(saveNativeLanguage("ID"));
  EXPECT_EQ(*readFileLimited(file, 100), "\"id\"");
  EXPECT_EQ(nativeLanguage(), "id");
  ASSERT_TRUE(saveNativeLanguage("en"));
}

TEST_F(NativeLanguage, FailedSaveKeepsTheLanguage) {
  fs::create_directories(file);  // a folder where the file should go
  EXPECT_FALSE(saveNativeLanguage("id"));
  EXPECT_EQ(nativeLanguage(), "en");
}

}  // namespace oxae
