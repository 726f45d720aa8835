/*
 * Runs the bridge process. It parses the launch arguments, takes the single-instance lock, and
 * then either hands the request to the instance already running or becomes the primary instance.
 * The primary binds the local port, builds the bridge record, attaches the platform seams and the
 * optional configure hook, loads the stored profile, serves HTTP on a task and runs the tray on
 * the main thread. Phone-engine work arrives through the record's launch queue and runs as tasks
 * tied to one cancellable engine context. Once the tray returns, shutdown undoes these steps in
 * order.
 */
#include "host/process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/task.h"
#include "host/bridge.h"
#include "host/handoff.h"
#include "host/instance_lock.h"
#include "host/launch.h"
#include "host/local_service.h"
#include "host/platform_seams.h"
#include "host/profile.h"
#include "base/termination.h"
#include "mobile/mobile_manager.h"
#include "shell/box.h"
#include "shell/launch_url.h"
#include "shell/native_language.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace oxae {
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t localPort = 8876;

std::string sharingPage() { return currentSettings().mirrorOrigin + "/#berbagi"; }

void handOff(const launchRequest& request) {
  // The request is passed on only when the running instance reports itself ready; otherwise the
  // user is told to close the older bridge and nothing is sent.
  if (!existingReady()) {
    box("Penghubung versi lain masih aktif atau belum siap. Tutup penghubung lama melalui tray, lalu jalankan "
        "Oxae-bridge terbaru.",
        boxIconWarning);
    return;
  }
  // A background launch needs nothing from the running instance.
  if (request.module == "background") return;
  if (request.module == "mirror") {
    // A mirror launch with a state passes the hosted-site link on; without one it only opens the
    // sharing page in the browser.
    if (!request.state.empty()) {
      submitHostLink(request.state);
    } else {
      launchURL(sharingPage());
    }
    return;
  }
  // Any other module goes to the phone engine, and a refusal text is shown as a warning.
  if (auto refused = submitMobileLink(request)) box(*refused, boxIconWarning);
}

// Phone-engine work runs in tasks of its own, so a slow one holds up nothing; they end
// with the engine's context.
void startEngineTask(taskGroup& tasks, const std::shared_ptr<mobileManager>& manager, const launchRequest& request,
                     const contextPtr& engineContext) {
  // A launch that carries a mobile link authorizes it; any other launch opens the preferred
  // website in the engine.
  if (request.mobileLink) {
    tasks.start(
        "engine-link", [manager, link = *request.mobileLink](const contextPtr&) { manager->authorize(link); },
        engineContext);
    return;
  }
  tasks.start(
      "engine-open",
      [manager, site = preferredWebsite(manager->dir())](const contextPtr&) { manager->open(site); },
      engineContext);
}

// What the primary instance does on its main thread until the quit signal.
void primaryRun(bridge& owner, const launchRequest& own, const fs::path& engineData) {
  auto engineContext = context::withCancel(context::background());
  auto manager = std::make_shared<mobileManager>(fs::path(), engineData, engineContext);
  // Raising the quit signal cancels the engine context, which every engine task is started with.
  owner.quit.onRaise([engineContext] { engineContext->cancel(); });
  // Ctrl+C and SIGTERM quit like the tray's quit item; the watch ends with this
  // function, before the record does.
  terminationWatch termination([&owner] { owner.exit(); });

  taskGroup engineTasks;
  // Turns each launch forwarded by a later instance into an engine task; the loop ends when next
  // yields no request, and it is given the quit signal to wait on.
  task consumer("launches", [&](const contextPtr&) {
    while (auto request = owner.launches.next(owner.quit)) startEngineTask(engineTasks, manager, *request, engineContext);
  });

  // The process's own launch is handled like a forwarded one: a hosted link state is issued, a
  // bare mirror launch opens the sharing page and a mobile launch starts an engine task.
  if (own.module == "mirror" && !own.state.empty()) {
    hostedIssue(owner, own.state);
  } else if (own.module == "mirror") {
    launchURL(sharingPage());
  } else if (own.module == "mobile") {
    startEngineTask(engineTasks, manager, own, engineContext);
  }

  runShell(owner, manager);

  // Quit and cancel come first so the consumer and the engine tasks can return; the consumer stops
  // before the manager so no launch becomes a task on a stopped manager.
  owner.exit();
  engineContext->cancel();
  (void)consumer.stop();
  manager->stop();
  (void)engineTasks.stop();
}

}  // namespace

void bridgeMain(const std::function<void(bridge&)>& run, const bridgeConfigure& configure) {
  fs::path cache = userCacheFolder();
  fs::path profileFolder = cache / "Corvane";
  fs::path logFolder = cache / "Oxa-bridge";
  (void)makeOwnerFolder(profileFolder);
  (void)makeOwnerFolder(logFolder);
  bool logging = openLog(logFolder / "bridge.log").has_value();

  httpLimits limits;
  // The port is fixed on loopback, so binding fails whenever another bridge or program holds it,
  // and the process returns before any platform set-up.
  auto server = httpServer::listen("127.0.0.1", localPort, limits);
  if (!server) {
    box("Port 8876 sedang dipakai. Buka Corvane yang sudah aktif atau tutup aplikasi lain pada port ini.", boxIconError);
    if (logging) closeLog();
    return;
  }

  preparePlatform();
  auto owner = newBridge();
  attachPlatformSeams(*owner);
  if (configure) configure(*owner);
  loadProfile(*owner, profileFolder);

  // A serve failure raises exit, so the tray inside run returns and shutdown proceeds.
  task serving("local-service", [&](const contextPtr&) {
    auto failure = (*server)->serve([&](const httpRequest& request) { return serveHTTP(*owner, request); });
    if (failure) {
      logLine("Local service stopped");
      owner->exit();
    }
  });

  std::printf("Corvane %s: http://%s\n", corvaneVersion, localHost);
  std::fflush(stdout);

  // Blocks this thread until run returns; for the primary instance that is the tray loop.
  run(*owner);

  // The server is closed so that serve returns, and only then is the serving task joined, before
  // setup and platform shutdown.
  owner->exit();
  owner->stop();
  (*server)->close();
  (void)serving.stop();
  owner->stopSetup();
  stopPlatform(*owner);
  if (logging) closeLog();
}

int platformMain(const std::vector<std::string>& arguments, const bridgeConfigure& configure) {
#if defined(__GLIBC__)
  // Every session starts new threads and glibc gives each its own heap arena (up to eight
  // per core), each keeping the frame buffers it freed: a bridge that had shared a few
  // dozen times held ~200 MiB instead of ~60. Two arenas are plenty for this program.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
#endif
  loadNativeLanguage();
  auto request = parseLaunch(arguments);
  // A launch that cannot be parsed is shown to the user; the exit status is still 0, as with every
  // early return here.
  if (!request) {
    box(request.error().text, boxIconWarning);
    return 0;
  }
  fs::path appData = localAppData();
  if (appData.empty()) {
    box("LOCALAPPDATA tidak tersedia.", boxIconError);
    return 0;
  }
  if (auto made = makeOwnerFolder(appData / "Oxa-bridge"); !made) {
    box(made.error().text, boxIconError);
    return 0;
  }
  auto lock = createInstanceLock();
  if (!lock) {
    box("Kunci startup Oxae-bridge gagal.", boxIconError);
    return 0;
  }
  fs::path engineData = appData / "Sedrin";
  (void)makeOwnerFolder(engineData);
  // Only the holder of the primary lock serves; any later instance forwards its request and exits.
  if (!(*lock)->primary()) {
    handOff(*request);
    return 0;
  }
  holdTermination();
  bridgeMain([&](bridge& owner) { primaryRun(owner, *request, engineData); }, configure);
  return 0;
}

}  // namespace oxae
