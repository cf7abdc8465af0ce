#pragma once
// A value behind a blocking reader-writer lock that becomes "poisoned" when an
// exception escapes a write section, as the rest of the run must not trust
// half-changed state. Every later access then throws LockPoisoned naming the lock.
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

namespace ekke {

class LockPoisoned : public std::runtime_error {
  public:
    explicit LockPoisoned(const std::string& lock_name)
        : std::runtime_error(lock_name + " lock poisoned") {}
};

template <class T>
class Locked {
  public:
    // Holds the lock shared from read() until it goes out of scope.
    class SCOPED_CAPABILITY ReadGuard {
      public:
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() RELEASE_GENERIC() { owner_->mutex_.unlock_shared(); }
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

      private:
        friend class Locked;
        explicit ReadGuard(const Locked* owner) ACQUIRE_SHARED(owner->mutex_) : owner_(owner) {
            owner->mutex_.lock_shared();
            if (owner->poisoned_.load()) {
                owner->mutex_.unlock_shared();
                throw LockPoisoned(owner->name_);
            }
            value_ = &owner->value_;
        }
        const Locked* owner_;
        const T* value_;
    };

    // Holds the lock exclusively from write() until it goes out of scope; an exception
    // leaving that scope poisons the lock.
    class SCOPED_CAPABILITY WriteGuard {
      public:
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() RELEASE() {
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Locked;
        explicit WriteGuard(Locked* owner) ACQUIRE(owner->mutex_)
            : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {
            owner->mutex_.lock();
            if (owner->poisoned_.load()) {
                owner->mutex_.unlock();
                throw LockPoisoned(owner->name_);
            }
            value_ = &owner->value_;
        }
        Locked* owner_;
        T* value_;
        int exceptions_at_entry_;
    };

    template <class... Args>
    explicit Locked(std::string name, Args&&... args)
        : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Both guards check the poisoned flag once the lock is held and throw LockPoisoned.
    // The analysis cannot follow a lock handed out inside the guard a function returns,
    // so these two are not checked; callers are, and see the lock held while the guard
    // lives.
    ReadGuard read() const ACQUIRE_SHARED(mutex_) NO_THREAD_SAFETY_ANALYSIS {
        return ReadGuard(this);
    }
    WriteGuard write() ACQUIRE(mutex_) NO_THREAD_SAFETY_ANALYSIS { return WriteGuard(this); }
    bool poisoned() const { return poisoned_.load(); }
    const std::string& name() const { return name_; }
    // The lock itself, to name it where other state is guarded by it.
    SharedMutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  private:
    std::string name_;
    mutable SharedMutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_ GUARDED_BY(mutex_);
};

}  // namespace ekke
