#include "host/platform_seams.h"

#include <cstdlib>

#include "base/log.h"
#include "capture/native_capture.h"
#include "host/bridge.h"
#include "mobile/mobile_manager.h"
#include "mobile/release.h"
#include "shell/approval.h"
#include "shell/tray.h"

namespace oxae {

void preparePlatform() {
  configureDisplay();
  startFocusMonitor();
}

void attachPlatformSeams(bridge& owner) {
  owner.approve = [](const contextPtr& ctx, const std::string& label) { return approveDesktop(ctx, label); };
  owner.hosted.approve = [](const contextPtr& ctx, const std::string&) { return approveWebsite(ctx); };
  owner.provider = [] { return newNativeCapture(); };
#ifndef _WIN32
  // Here the desktop can be shared only from an X display.
  const char* display = std::getenv("DISPLAY");
  owner.windows = display && *display;
#endif
}

void runShell(bridge& owner, const std::shared_ptr<mobileManager>& manager) {
  trayCallbacks callbacks = standardTrayCallbacks();
  callbacks.openOmbrix = [manager](const std::string& url) { manager->open(url); };
  callbacks.preferredWebsite = [manager] { return preferredWebsite(manager->dir()); };
  callbacks.engineVersion = [] { return std::string(engineReleaseVersion); };
  callbacks.quit = [&owner] { owner.exit(); };
  runTray(callbacks, owner.quit);
}

void stopPlatform(bridge&) {}

// Hosted-site access is not served yet; the link is recorded so the user's attempt is
// not lost without a trace.
void hostedIssue(bridge&, const std::string&) { logLine("Hosted-site link received; hosted access is not available"); }

}  // namespace oxae
