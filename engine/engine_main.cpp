/*
 * Drives the engine process from start to exit. It finds the program folder and reads desktop mode
 * and the browser choice from the environment. It then locates ADB, builds the program around the
 * engine, opens the log, starts serving and blocks until a stop is asked. Each failure before
 * serving prints or logs a message and ends the process with 1; a normal stop shuts the engine
 * down and returns 0.
 */
#include "engine/engine_main.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/termination.h"
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/phone/adb.h"
#include "engine/platform.h"
#include "engine/program.h"

namespace oxae {
namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Desktop mode: started by the bridge, which names the state folder for runtime.json and
// the tickets. Desktop mode without one is refused: a folder of our own would hold a
// runtime file and tickets the bridge never sees.
result<std::optional<fs::path>> stateFolderFromEnvironment() {
  // Only the exact value 1 turns desktop mode on; any other value, or none, gives no state folder.
  if (environment("SEDRIN_DESKTOP") != "1") return std::optional<fs::path>();
  std::string given = environment("SEDRIN_STATE_DIR");
  if (given.empty()) return fail("SEDRIN_DESKTOP=1 memerlukan SEDRIN_STATE_DIR (folder data Ombrix dari Oxae-bridge).");
  return std::optional<fs::path>(fs::path(given));
}

}  // namespace

int engineMain() {
  // Before any thread starts, so Ctrl+C and SIGTERM reach only the watcher below.
  holdTermination();

  fs::path folder = executableFolder();
  if (folder.empty()) {
    complain("Folder program Ombrix tidak diketahui.");
    return 1;
  }
  auto stateFolder = stateFolderFromEnvironment();
  if (!stateFolder) {
    complain(stateFolder.error().text);
    return 1;
  }
  engineConfig config;
  config.programFolder = folder;
  config.stateFolder = *stateFolder;
  // The browser opens unless SEDRIN_NO_BROWSER is exactly 1.
  config.openBrowser = environment("SEDRIN_NO_BROWSER") != "1";
  config.adbPath = findAdb(systemAdbLookup(folder));
  auto made = ombrixProgram::create(config);
  if (!made) {
    complain(made.error().text);
    return 1;
  }
  engine& ombrix = (*made)->core();

  // Mirroring is switched on before the log file opens, so a failure to open bridge.log still
  // shows on the console.
  copyLogToStandardError(true);
  if (auto opened = openLog(folder / "bridge.log"); !opened) logWarning("bridge.log tidak dapat dibuka: " + opened.error().text);
  logInfo("Ombrix " + ombrix.version() + (ombrix.desktop() ? " dimulai (mode desktop)" : " dimulai"));

  // A missing ADB only prints a notice; the service still starts.
  if (!ombrix.adbFound()) {
    say("ADB belum ditemukan: " + config.adbPath.string());
    say("Tutup dan buka Oxae-bridge untuk menyiapkan ADB resmi, atau sediakan platform-tools pada PC.");
  }
  std::error_code ec;
  if (!fs::is_regular_file(folder / scrcpyServerFile, ec)) {
    say("Komponen vendor/scrcpy-server-v5.0.1 tidak ditemukan. Ekstrak seluruh paket ZIP.");
    closeLog();
    return 1;
  }

  // The watcher only asks for a stop, which wakes wait() below; shutdown itself then runs on this
  // thread.
  terminationWatch termination([&ombrix] { ombrix.requestStop(); });
  if (auto started = ombrix.start(); !started) {
    logError("Port 127.0.0.1:8766 tidak dapat dipakai: " + started.error().text);
    closeLog();
    return 1;
  }
  say("Buka http://127.0.0.1:8766 — biarkan jendela ini terbuka. Ctrl+C untuk berhenti.");

  ombrix.wait();
  logInfo("Ombrix berhenti");
  ombrix.shutdown();
  closeLog();
  return 0;
}

}  // namespace oxae
