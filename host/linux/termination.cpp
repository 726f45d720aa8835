/*
 * Blocks SIGINT and SIGTERM in the calling thread, and threads started later inherit that block. A
 * detached thread waits for the first of these signals and then calls onTerminate once.
 */
#include "host/termination.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace oxae {

void watchTermination(std::function<void()> onTerminate) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onTerminate = std::move(onTerminate)] {
    int received = 0;
    sigwait(&set, &received);
    onTerminate();
  }).detach();
}

}  // namespace oxae
