#pragma once
// The process entry: launch request, single instance, hand-off or the primary bridge.

#include <functional>
#include <string>
#include <vector>

namespace oxae {

class bridge;

// Runs the whole process for these arguments (those after the program path).
int platformMain(const std::vector<std::string>& arguments);

// Runs the primary instance: binds the port, builds the record, serves HTTP, calls run
// on this thread and shuts down when it returns.
void bridgeMain(const std::function<void(bridge&)>& run);

}  // namespace oxae
