#include "shell/tray.h"

#include "base/paths.h"
#include "base/settings.h"
#include "shell/box.h"
#include "shell/launch_url.h"
#include "shell/native_language.h"
#include "shell/status_dialog.h"

namespace oxae {

namespace {
constexpr const char* enginePages = "http://127.0.0.1:8766/";
}  // namespace

std::string bridgeLogPath() {
  auto path = localAppData() / "Oxa-bridge" / "bridge.log";
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

trayCallbacks standardTrayCallbacks() {
  trayCallbacks callbacks;
  callbacks.openCorvane = [] { launchURL(currentSettings().mirrorOrigin + "/#berbagi"); };
  callbacks.about = [] { showStatusDialog(bridgeLogPath()); };
  callbacks.changeLanguage = [](const std::string& code) { return saveNativeLanguage(code); };
  return callbacks;
}

std::vector<trayItem> trayMenu::items() const {
  std::vector<trayItem> menu = {
      {trayOpenOmbrix, nativeText("Buka Ombrix")},
      {trayOpenOmbrixOffline, nativeText("Buka Ombrix (Offline)")},
      {trayOpenCorvane, nativeText("Buka Corvane")},
      {trayFileSharing, nativeText("Berbagi Berkas")},
      {trayTerminal, nativeText("ADB Terminal")},
      {trayAbout, nativeText("Tentang Oxae-bridge")},
      {trayQuit, nativeText("Tutup Oxae-bridge")},
      {0, "", true},
  };
  std::string current = nativeLanguage();
  menu.push_back({trayEnglish, "EN \u00B7 English", false, current == "en"});
  menu.push_back({trayIndonesian, "ID \u00B7 Indonesia", false, current == "id"});
  return menu;
}

void trayMenu::openInTask(std::function<std::string()> address) {
  if (!callbacks_.openOmbrix) return;
  uiTasks_.start("tray-open", [open = callbacks_.openOmbrix, address = std::move(address)](const contextPtr&) {
    open(address());
  });
}

void trayMenu::aboutInTask() {
  if (!callbacks_.about) return;
  uiTasks_.start("tray-about", [about = callbacks_.about](const contextPtr&) { about(); });
}

trayMenu::~trayMenu() {
  // Quitting waits for the bridge to end its work; an open About dialog or a page
  // still opening is left to end by itself.
  (void)quitTask_.stop();
  (void)uiTasks_.stop(std::chrono::milliseconds(500));
}

void trayMenu::doubleClick() {
  if (!callbacks_.preferredWebsite) return;
  openInTask(callbacks_.preferredWebsite);
}

void trayMenu::choose(unsigned id) {
  switch (id) {
    case trayOpenOmbrix:
      doubleClick();
      return;
    case trayOpenOmbrixOffline:
      openInTask([version = callbacks_.engineVersion] {
        return std::string(enginePages) + "?v=" + (version ? version() : std::string());
      });
      return;
    case trayOpenCorvane:
      if (callbacks_.openCorvane) callbacks_.openCorvane();
      return;
    case trayFileSharing:
      openInTask([] { return std::string(enginePages) + "#berkas"; });
      return;
    case trayTerminal:
      openInTask([] { return std::string(enginePages) + "#terminal"; });
      return;
    case trayAbout:
      if (callbacks_.about) callbacks_.about();
      return;
    case trayQuit: {
      bool expected = false;
      if (!quitting_.compare_exchange_strong(expected, true)) return;
      if (callbacks_.quit) quitTask_.start("tray-quit", [quit = callbacks_.quit](const contextPtr&) { quit(); });
      return;
    }
    case trayEnglish:
    case trayIndonesian: {
      if (!callbacks_.changeLanguage) return;
      auto saved = callbacks_.changeLanguage(id == trayEnglish ? "en" : "id");
      if (!saved) box(saved.error().text, boxIconError);
      return;
    }
    default:
      return;
  }
}

}  // namespace oxae
