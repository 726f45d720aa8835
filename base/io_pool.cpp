#include "base/io_pool.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace oxae {

ioPool::ioPool(unsigned threads) : work_(io_.get_executor()) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
#if defined(__linux__)
      (void)pthread_setname_np(pthread_self(), "oxae-io");
#endif
      io_.run();
    });
  }
}

void ioPool::stop() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

ioPool& ioPool::shared() {
  // Never destroyed: sockets of sessions still ending at exit may refer to it.
  static ioPool* pool = new ioPool(2);
  return *pool;
}

}  // namespace oxae
