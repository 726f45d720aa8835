#pragma once
// The notification-area icon and its menu: the bridge's only permanent presence on the
// desktop. The menu model is portable; runTray is the platform's.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "base/signal.h"

namespace oxae {

enum trayCommandId : unsigned {
  trayOpenOmbrix = 1,
  trayOpenOmbrixOffline = 2,
  trayOpenCorvane = 3,
  trayFileSharing = 4,
  trayTerminal = 5,
  trayAbout = 6,
  trayQuit = 7,
  trayEnglish = 8,
  trayIndonesian = 9,
};

inline constexpr const char* trayTooltip = "Oxae-bridge aktif - klik untuk membuka";

// What the menu's items do; the host fills them. An unset callback makes its item do
// nothing.
struct trayCallbacks {
  // Opens a phone-engine address, making the engine ready first, and shows its own
  // error box when that fails. Runs in a task of its own: it may wait.
  std::function<void(const std::string& url)> openOmbrix;
  // The website the first item and a double click open (the remembered website origin,
  // or the mobile-site origin).
  std::function<std::string()> preferredWebsite;
  // The phone engine's release version, for the offline page's address.
  std::function<std::string()> engineVersion;
  // Opens the public viewer site's sharing page; returns at once.
  std::function<void()> openCorvane;
  // Shows the About dialog; returns when it is closed.
  std::function<void()> about;
  // Stores the native language, "en" or "id".
  std::function<status(const std::string& code)> changeLanguage;
  // Exits the bridge. Runs in a task of its own, at most once from the menu.
  std::function<void()> quit;
};

// openCorvane, about and changeLanguage with this folder's own operations (the mirror
// site's "/#berbagi" page, the About dialog for the bridge log, saveNativeLanguage).
trayCallbacks standardTrayCallbacks();

// The bridge log the About dialog names: bridge.log in LOCALAPPDATA's "Oxa-bridge".
std::string bridgeLogPath();

struct trayItem {
  unsigned id = 0;  // 0 for the separator
  std::string label;
  bool separator = false;
  bool checked = false;
};

class trayMenu {
 public:
  explicit trayMenu(trayCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~trayMenu();
  trayMenu(const trayMenu&) = delete;
  trayMenu& operator=(const trayMenu&) = delete;

  // The menu as it is to be shown now: labels in the current native language, the
  // current language checked.
  std::vector<trayItem> items() const;
  // Carries out a chosen item; 0 (menu dismissed) and unknown ids do nothing.
  void choose(unsigned id);
  // A double click on the icon.
  void doubleClick();
  // Shows the About dialog on a task of its own, for trays that must keep answering.
  void aboutInTask();
  // Set by the first "Quit", never cleared.
  bool quitting() const { return quitting_.load(); }

 private:
  void openInTask(std::function<std::string()> address);

  trayCallbacks callbacks_;
  std::atomic<bool> quitting_{false};
  // Declared last: their tasks end before the callbacks go.
  taskGroup quitTask_;
  taskGroup uiTasks_;
};

// Runs the tray on the calling thread (which must stay the same operating-system
// thread) and returns once quit has been raised. When the icon cannot be made at all,
// calls callbacks.quit, shows why and returns.
void runTray(const trayCallbacks& callbacks, signal& quit);

}  // namespace oxae
