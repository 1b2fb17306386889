// Clang's thread-safety annotations, for members that say which mutex guards
// them and functions that say which they need: checked by a clang build with
// -Wthread-safety, nothing under other compilers. base::Mutex and
// base::MutexLock are std::mutex and its lock with the annotations on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TB_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds the mutex for its scope; a wait releases it meanwhile, as
// std::condition_variable's does, and holds it again when it returns.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <class Ready>
  void wait(std::condition_variable& cv, Ready ready) {
    cv.wait(lock_, ready);
  }
  template <class Ready>
  bool wait_for(std::condition_variable& cv, std::chrono::milliseconds limit, Ready ready) {
    return cv.wait_for(lock_, limit, ready);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base
