#include "base/io_pool.h"

#include <openssl/crypto.h>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace oxae {
namespace {

// The shared pool is never stopped, so its threads may still be closing TLS sockets while the
// process exits; OpenSSL must not tear down its locks under them. This has to be the first
// initialisation of OpenSSL, hence a static one.
[[maybe_unused]] const bool tlsOutlivesThePool = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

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
