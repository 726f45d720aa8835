#pragma once
// Finding and raising an approval prompt's window by its title.

#include <string>

#include "base/context.h"

namespace oxae {

// Looks for the prompt every step until the search time has passed or the context
// ends; once found, restores it if minimised and puts it on top of everything.
void raiseApproval(const contextPtr& ctx, const std::string& title);

}  // namespace oxae
