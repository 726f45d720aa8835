// The website setup on the bridge: one deployment task at a time, its status map, and
// its cancellation and shutdown.

#include <utility>

#include "base/log.h"
#include "host/bridge.h"
#include "host/profile.h"
#include "setup/deploy.h"

namespace oxae {
namespace {

constexpr const char* notWindowsBuild = "Penyiapan native memerlukan EXE Windows";
constexpr const char* sharingActive = "Hentikan berbagi sebelum menyiapkan atau memperbarui website";
constexpr const char* alreadyRunning = "Penyiapan sedang berlangsung";
constexpr const char* starting = "Memulai penyiapan native…";
constexpr const char* stoppedOrLate =
    "Penyiapan dihentikan atau waktu habis. Coba lagi dengan nama Worker yang sama. Profil sementara dipertahankan.";
constexpr const char* readyText = "Website siap. Profil PC tersimpan terenkripsi; Anda dapat mulai berbagi.";
constexpr const char* noClient = "Klien Cloudflare tidak tersedia";

std::map<std::string, orderedJson> statusOf(const char* state, const std::string& message) {
  return {{"state", state}, {"message", message}};
}

}  // namespace

status bridge::beginSetup(const setupInput& input) {
  if (auto valid = validate(input); !valid) return valid;
  if (!windowsBuild) return fail(notWindowsBuild);

  mutexLock held(operation);
  {
    mutexLock lock(mu);
    if (session) return fail(sharingActive);
  }
  contextPtr ctx;
  {
    mutexLock lock(deployMu);
    if (deployRunning) return fail(alreadyRunning);
    // Its own deadline, tied to nothing else: a closed page does not stop a setup.
    ctx = context::withTimeout(context::background(), deployLimit);
    deployCancel = [ctx] { ctx->cancel(); };
    deployDone = std::make_shared<signal>();
    deployRunning = true;
    deployStatus = statusOf("working", starting);
  }
  logLine("website setup: started for Worker " + input.WorkerName);
  pcProfile current = currentProfile();
  // The task before this one has cleared deployRunning and is at most returning.
  deployTask = task("website-setup", [this, ctx, input, current](const contextPtr&) {
    std::shared_ptr<cloudflareClient> client = deployFactory ? deployFactory() : nullptr;
    result<pcProfile> outcome = fail(noClient);
    if (client) {
      outcome = deploy(
          *client, ctx, [this](const pcProfile& profile) { return persistProfile(*this, profile); },
          [this](const std::string& message) { setupProgress(message); }, input, current);
    }
    // The outcome only: the texts carry no credentials.
    logLine(outcome ? "website setup: ready at " + outcome->Server
                    : "website setup failed: " + (ctx->done() ? std::string("stopped or timed out") : outcome.error().text));
    signalPtr done;
    {
      mutexLock lock(deployMu);
      deployRunning = false;
      deployCancel = nullptr;
      if (outcome) {
        deployStatus = statusOf("ready", readyText);
        deployStatus["server"] = outcome->Server;
      } else {
        deployStatus = statusOf("failed", ctx->done() ? std::string(stoppedOrLate) : outcome.error().text);
      }
      done = deployDone;
    }
    if (done) done->raise();
    ctx->cancel();
  });
  return {};
}

orderedJson bridge::setupState() {
  std::map<std::string, orderedJson> copy;
  {
    mutexLock lock(deployMu);
    copy = deployStatus;
    copy["running"] = deployRunning;
  }
  orderedJson out = orderedJson::object();
  for (auto& [key, value] : copy) out[key] = std::move(value);
  return out;
}

void bridge::setupProgress(const std::string& message) {
  mutexLock lock(deployMu);
  deployStatus = statusOf("working", message);
}

void bridge::cancelSetup() {
  std::function<void()> cancel;
  {
    mutexLock lock(deployMu);
    cancel = deployCancel;
  }
  if (cancel) cancel();
}

void bridge::stopSetup() {
  std::function<void()> cancel;
  signalPtr done;
  {
    mutexLock lock(deployMu);
    cancel = deployCancel;
    done = deployDone;
  }
  if (cancel) cancel();
  if (done) done->wait();
  mutexLock held(operation);
  (void)deployTask.stop();
}

}  // namespace oxae
