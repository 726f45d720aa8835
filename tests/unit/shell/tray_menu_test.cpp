/*
 * Tests trayMenu: its items() list, with labels, ids and the check mark on the current language,
 * and how choose and doubleClick reach the trayCallbacks. Some callbacks run in tasks of their
 * own, so recorder collects calls under a mutex and the tests wait on its condition variable, with
 * a timeout. The last tests use standardTrayCallbacks to show that choosing a language writes
 * language.json and changes nativeText, and that a language that cannot be saved stays as it was.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "language_fixture.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

// Separators become "---", so a whole menu can be compared as one vector of strings.
std::vector<std::string> labels(const std::vector<trayItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.separator ? "---" : item.label);
  return out;
}

TEST(trayMenu, ItemsAndCheckMarksInBothLanguages) {
  test::languageFolder language;
  // Built with empty callbacks; items() is only read here. The same menu gives each language's
  // labels, so the labels depend on the language in force at the call.
  trayMenu menu({});

  language.use("en");
  auto english = menu.items();
  EXPECT_EQ(labels(english),
            (std::vector<std::string>{"Open Ombrix", "Open Ombrix (Offline)", "Open Corvane", "File Sharing",
                                      "ADB Terminal", "About Oxae-bridge", "Quit Oxae-bridge", "---",
                                      "EN \u00B7 English", "ID \u00B7 Indonesia"}));
  std::vector<unsigned> ids;
  for (const auto& item : english) ids.push_back(item.id);
  // The separator has id 0; the two language entries have ids 8 and 9.
  EXPECT_EQ(ids, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 0, 8, 9}));
  EXPECT_TRUE(english[8].checked);
  EXPECT_FALSE(english[9].checked);
  // Indices 0 to 7, the separator included, never carry a check mark.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(english[i].checked);

  language.use("id");
  auto indonesian = menu.items();
  EXPECT_EQ(labels(indonesian),
            (std::vector<std::string>{"Buka Ombrix", "Buka Ombrix (Offline)", "Buka Corvane", "Berbagi Berkas",
                                      "ADB Terminal", "Tentang Oxae-bridge", "Tutup Oxae-bridge", "---",
                                      "EN \u00B7 English", "ID \u00B7 Indonesia"}));
  EXPECT_FALSE(indonesian[8].checked);
  EXPECT_TRUE(indonesian[9].checked);
}

// Records what the menu's callbacks were asked to do; some run in tasks of their own.
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  // Notifies while the lock is held, so a waiter sees the new size as soon as it wakes.
  void add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    cv.notify_all();
  }
  // Returns false on timeout. Tests use it to wait for calls made from other tasks, and with a
  // short limit to show that no call came.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls.size() >= count; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Each callback holds a shared_ptr, so the recorder stays alive as long as any copy of a callback
// does, even one still running in its own task.
trayCallbacks recording(const std::shared_ptr<recorder>& record) {
  trayCallbacks callbacks;
  callbacks.openOmbrix = [record](const std::string& url) { record->add("open " + url); };
  callbacks.preferredWebsite = [] { return std::string("https://ombrix.example"); };
  callbacks.engineVersion = [] { return std::string("2.4.1"); };
  callbacks.openCorvane = [record] { record->add("corvane"); };
  callbacks.about = [record] { record->add("about"); };
  callbacks.quit = [record] { record->add("quit"); };
  callbacks.changeLanguage = [record](const std::string& code) -> status {
    record->add("language " + code);
    return {};
  };
  return callbacks;
}

TEST(trayMenu, CommandsCallTheirActions) {
  struct commandCase {
    unsigned id;
    std::string call;
  };
  // The fixed website and version feed the expected URLs: the offline entry gives the local
  // address with "?v=" and "2.4.1" appended. File sharing and the terminal add "#berkas" and
  // "#terminal" to the same address.
  const commandCase cases[] = {
      {trayOpenOmbrix, "open https://ombrix.example"},
      {trayOpenOmbrixOffline, "open http://127.0.0.1:8766/?v=2.4.1"},
      {trayOpenCorvane, "corvane"},
      {trayFileSharing, "open http://127.0.0.1:8766/#berkas"},
      {trayTerminal, "open http://127.0.0.1:8766/#terminal"},
      {trayAbout, "about"},
      {trayQuit, "quit"},
      {trayEnglish, "language en"},
      {trayIndonesian, "language id"},
  };
  for (const auto& c : cases) {
    // A fresh recorder and menu for each case, so exactly one recorded call is expected.
    auto record = std::make_shared<recorder>();
    trayMenu menu(recording(record));
    menu.choose(c.id);
    ASSERT_TRUE(record->waitFor(1)) << c.id;
    EXPECT_EQ(record->taken(), std::vector<std::string>{c.call}) << c.id;
  }
}

TEST(trayMenu, DoubleClickOpensThePreferredWebsite) {
  auto record = std::make_shared<recorder>();
  trayMenu menu(recording(record));
  menu.doubleClick();
  ASSERT_TRUE(record->waitFor(1));
  EXPECT_EQ(record->taken(), std::vector<std::string>{"open https://ombrix.example"});
}

TEST(trayMenu, DismissedOrUnknownDoesNothing) {
  auto record = std::make_shared<recorder>();
  trayMenu menu(recording(record));
  // Neither 0 nor 42 is a command id; the 300 ms wait shows that neither produced a call.
  menu.choose(0);
  menu.choose(42);
  EXPECT_FALSE(record->waitFor(1, 300ms));
}

TEST(trayMenu, QuitTwiceStartsOneExit) {
  auto record = std::make_shared<recorder>();
  trayMenu menu(recording(record));
  EXPECT_FALSE(menu.quitting());
  menu.choose(trayQuit);
  menu.choose(trayQuit);
  EXPECT_TRUE(menu.quitting());
  ASSERT_TRUE(record->waitFor(1));
  // The second choice of trayQuit sets off no second quit call; quitting() already turned true
  // after the first.
  EXPECT_FALSE(record->waitFor(2, 300ms));
}

TEST(trayMenu, ChoosingIndonesianStoresItAndTranslatesNoMore) {
  test::languageFolder language;
  language.use("en");
  trayMenu menu(standardTrayCallbacks());
  menu.choose(trayIndonesian);
  std::ifstream file(language.folder() / "Oxa-bridge" / "language.json", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The stored file holds only the code as a JSON string.
  EXPECT_EQ(stored, "\"id\"");
  // While Indonesian is in force, nativeText returns the Indonesian string unchanged; after the
  // switch back to English it gives the English label.
  EXPECT_EQ(nativeText("Tutup Oxae-bridge"), "Tutup Oxae-bridge");
  EXPECT_TRUE(menu.items()[9].checked);

  menu.choose(trayEnglish);
  EXPECT_EQ(nativeText("Tutup Oxae-bridge"), "Quit Oxae-bridge");
  EXPECT_TRUE(menu.items()[8].checked);
}

TEST(trayMenu, LanguageThatCannotBeSavedStaysAsItWas) {
  test::languageFolder language;
  language.use("en");
  // A file where the folder should be: the language cannot be stored.
  std::filesystem::remove_all(language.folder() / "Oxa-bridge");
  // A plain file now sits at the path of the folder.
  std::ofstream(language.folder() / "Oxa-bridge") << "x";
  unsetenv("DISPLAY");
  trayMenu menu(standardTrayCallbacks());
  menu.choose(trayIndonesian);  // shows the error on standard error (no display here)
  // The failed save also leaves the language in force unchanged.
  EXPECT_EQ(nativeLanguage(), "en");
}

TEST(bridgeLogPath, InTheBridgeFolder) {
  test::languageFolder language;
  // The log goes in the same folder that holds language.json.
  EXPECT_EQ(bridgeLogPath(), (language.folder() / "Oxa-bridge" / "bridge.log").string());
}

}  // namespace
}  // namespace oxae
