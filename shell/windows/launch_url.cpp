#include "shell/launch_url.h"

#include <windows.h>
#include <shellapi.h>

#include "shell/windows/wide.h"

namespace oxae {

void launchURL(const std::string& url) {
  wide address(url);
  ShellExecuteW(nullptr, L"open", address.get(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace oxae
