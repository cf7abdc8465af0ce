#pragma once
// std::mutex and std::shared_mutex as locks clang's thread-safety analysis knows, with
// the scoped holders used around them. libstdc++'s own types carry no annotations.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "util/thread_annotations.hpp"

namespace ekke {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // Takes the mutex only when nobody holds it; true when taken.
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope; can wait on a condition variable meanwhile.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Gives the lock up while blocked on `cv` and holds it again on return (which may be
    // spurious: call it in a loop that tests the condition under the lock).
    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    // The same, giving up after `d`.
    template <class Rep, class Period>
    void wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> d) {
        cv.wait_for(lock_, d);
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

// Lets a held Mutex go for its scope and takes it again at the end, also when an
// exception leaves the scope.
class SCOPED_CAPABILITY MutexUnlock {
  public:
    // The analysis cannot tell that `mutex_` is `mutex`; these two only call its own
    // annotated lock and unlock.
    explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex) {
        mutex_.unlock();
    }
    ~MutexUnlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
    MutexUnlock(const MutexUnlock&) = delete;
    MutexUnlock& operator=(const MutexUnlock&) = delete;

  private:
    Mutex& mutex_;
};

class CAPABILITY("mutex") SharedMutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

  private:
    std::shared_mutex mutex_;
};

}  // namespace ekke
