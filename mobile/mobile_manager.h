#pragma once
// The phone-engine manager: starts the engine on demand, opens its pages and
// authorises websites. One per bridge process.

#include <filesystem>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "mobile/link.h"

namespace oxae {

class mobileManager {
 public:
  mobileManager(std::filesystem::path root, std::filesystem::path dir, contextPtr ctx)
      : root_(std::move(root)), dir_(std::move(dir)), ctx_(std::move(ctx)) {}

  // The engine is running afterwards.
  status ensure();
  // Starts the engine if needed, then opens the address in the default browser.
  void open(const std::string& url);
  // Starts the engine if needed, approves the website and writes its ticket.
  void authorize(const linkRequest& request);
  // Stops the engine if this manager started one.
  void stop();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::mutex authMu_;
  std::mutex mu_;
  std::filesystem::path root_;
  std::filesystem::path dir_;
  contextPtr ctx_;
};

// The website last approved or used (stored in dir), or the mobile-site origin when
// none is stored, it is invalid, or it points at this machine.
std::string preferredWebsite(const std::filesystem::path& dir);

}  // namespace oxae
