#pragma once

namespace oxae {

// The whole life of the engine process: start-up, serving until Ctrl+C, SIGTERM or the
// stop route, shutdown. Returns the process's exit status.
int engineMain();

}  // namespace oxae
