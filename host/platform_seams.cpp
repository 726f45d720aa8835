#include "host/platform_seams.h"

#include <cstdlib>

#include "base/log.h"
#include "base/task.h"
#include "capture/native_capture.h"
#include "rtc/peer_connection.h"
#include "setup/cloudflare_client.h"
#include "host/bridge.h"
#include "mobile/mobile_manager.h"
#include "mobile/release.h"
#include "host/local_service.h"
#include "shell/approval.h"
#include "shell/status_dialog.h"
#include "shell/tray.h"

namespace oxae {

namespace {
task rtcWarmUp;

// The developer logo of the About dialog is one of the page's embedded files.
std::span<const std::uint8_t> developerLogoJPEG() {
  auto bytes = localAsset("developer-logo.jpg");
  if (!bytes) return {};
  return {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()};
}
}  // namespace

void preparePlatform() {
  configureDisplay();
  startFocusMonitor();
}

void attachPlatformSeams(bridge& owner) {
  owner.approve = [](const contextPtr& ctx, const std::string& label) { return approveDesktop(ctx, label); };
  owner.hosted.approve = [](const contextPtr& ctx) { return approveWebsite(ctx); };
  owner.provider = [] { return newNativeCapture(); };
  owner.peerFactory = [](const rtcConfiguration& configuration) { return newPeerConnection(configuration); };
  owner.deployFactory = [] { return std::make_shared<cloudflareClient>(newCloudflareClient()); };
  // The first viewer should not wait for the DTLS key to be made.
  rtcWarmUp = task("rtc-warm-up", [](const contextPtr&) { (void)warmUpRtc(); });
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
  callbacks.about = [] { showStatusDialog(bridgeLogPath(), developerLogoJPEG()); };
  runTray(callbacks, owner.quit);
}

void stopPlatform(bridge&) {
  // The library must be done with its set-up before the process tears it down.
  (void)rtcWarmUp.waitFor(std::chrono::seconds(30));
  (void)rtcWarmUp.stop();
  stopFocusMonitor();
}

// The site learns the outcome by polling; a refusal is logged so it leaves a trace.
void hostedIssue(bridge& owner, const std::string& state) {
  if (!owner.hosted.issue(state, owner.quit)) logLine("Hosted-site link refused: malformed, or 16 links already pending");
}

}  // namespace oxae
