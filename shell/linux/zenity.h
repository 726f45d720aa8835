#pragma once
// Native dialogs on Linux come from zenity, one child process per dialog.

#include <string>
#include <vector>

#include "base/child_process.h"

namespace oxae {

// True when a graphical display is there to show dialogs on.
bool hasDisplay();

// Runs zenity to the end; its exit code, or -1 when it could not run.
int runZenity(const std::vector<std::string>& args);

}  // namespace oxae
