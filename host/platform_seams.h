#pragma once
// Where the primary instance meets the platform: display set-up, the bridge's native
// seams (approvals, capture), the shell on the main thread, and their shutdown.

#include <memory>
#include <string>

namespace oxae {

class bridge;
class mobileManager;

// Before the bridge record exists: display awareness and the focus monitor.
void preparePlatform();
// Fills the record's platform seams: viewer and website approvals, capture provider.
void attachPlatformSeams(bridge& owner);
// The tray on the calling (main) thread; returns once the quit signal is raised.
void runShell(bridge& owner, const std::shared_ptr<mobileManager>& manager);
// Once the bridge has stopped sharing and serving.
void stopPlatform(bridge& owner);
// A hosted-site link state from this process's own launch.
void hostedIssue(bridge& owner, const std::string& state);

}  // namespace oxae
