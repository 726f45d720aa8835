#pragma once
// The process entry: launch request, single instance, hand-off or the primary bridge.

#include <functional>
#include <string>
#include <vector>

namespace oxae {

class bridge;

// Changes the record's seams after the platform's are attached (the test host).
using bridgeConfigure = std::function<void(bridge&)>;

// Runs the whole process for these arguments (those after the program path).
int platformMain(const std::vector<std::string>& arguments, const bridgeConfigure& configure = {});

// Runs the primary instance: binds the port, builds the record, serves HTTP, calls run
// on this thread and shuts down when it returns.
void bridgeMain(const std::function<void(bridge&)>& run, const bridgeConfigure& configure = {});

}  // namespace oxae
