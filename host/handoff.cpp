/*
 * Lets a later start of the program reach the bridge that already listens on the loopback port. It
 * first waits for that bridge to answer its health route with a matching bridge version, then
 * posts either a hosted-site link state or a phone-engine link to the bridge's internal routes.
 * Each call is a separate HTTP request with its own timeout.
 */
#include "host/handoff.h"

#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "host/bridge.h"

namespace oxae {
namespace {
using namespace std::chrono_literals;
constexpr const char* loopback = "127.0.0.1";
constexpr std::uint16_t localPort = 8876;
}  // namespace

bool existingReady() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto answer = httpCall("GET", loopback, localPort, "/api/health", {}, "", 1s, 65536);
    // Only a failed call waits and retries; any answer at all ends the loop, so when every call
    // times out the wait is bounded at about 100 × (1 s + 100 ms), or 110 s.
    if (!answer) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    auto health = parseJSON(answer->body);
    if (!health || !health->is_object()) return false;
    auto version = health->find("bridgeVersion");
    return version != health->end() && version->is_string() && version->get<std::string>() == bridgeVersion;
  }
  return false;
}

void submitHostLink(const std::string& state) {
  (void)httpCall("POST", loopback, localPort, "/internal/host-link", {{"Content-Type", "application/json"}},
                 writeJSON(json{{"state", state}}), 3s, 0);
}

std::optional<std::string> submitMobileLink(const launchRequest& request) {
  std::string link = request.mobileLink ? request.mobileLink->URI() : "sedrin://open";
  auto answer = httpCall("POST", loopback, localPort, "/internal/mobile-link", {{"Content-Type", "application/json"}},
                         writeJSON(json{{"uri", link}}), 3s, 65536);
  if (!answer) return "Ombrix belum siap. Coba kembali melalui ikon tray.";
  if (answer->status != 202) return "Penghubung sedang sibuk atau menutup. Coba kembali.";
  return std::nullopt;
}

}  // namespace oxae
