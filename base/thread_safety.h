#pragma once
// Lock ownership the compiler can check: clang's thread-safety analysis
// (-Wthread-safety) sees which mutex guards which field and which functions expect it
// held. Other compilers see plain std::mutex.
//   mutable mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() { mutexLock lock(mu_); ++count_; }

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define OXAE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OXAE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OXAE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OXAE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OXAE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) OXAE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OXAE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OXAE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OXAE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OXAE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OXAE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OXAE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OXAE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) OXAE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OXAE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace oxae {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a mutex for a scope; unlock and lock let a scope wait or call out without it.
class SCOPED_CAPABILITY mutexLock {
 public:
  explicit mutexLock(mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~mutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  mutexLock(const mutexLock&) = delete;
  mutexLock& operator=(const mutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  mutex& mu_;
  bool held_ = true;
};

// Waits on an oxae::mutex held through a mutexLock.
using conditionVariable = std::condition_variable_any;

}  // namespace oxae
