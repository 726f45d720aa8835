#pragma once
// Opening an address in the user's default browser.

#include <string>

namespace oxae {

// Returns at once; a failure to open is not reported.
void launchURL(const std::string& url);

}  // namespace oxae
