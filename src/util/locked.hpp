#pragma once
// A value behind a blocking reader-writer lock that becomes "poisoned" when an
// exception escapes a write section, as the rest of the run must not trust
// half-changed state. Every later access then throws LockPoisoned naming the lock.
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace ekke {

class LockPoisoned : public std::runtime_error {
public:
    explicit LockPoisoned(const std::string& lock_name) : std::runtime_error(lock_name + " lock poisoned") {}
};

template <class T>
class Locked {
public:
    class ReadGuard {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class Locked;
        explicit ReadGuard(const Locked* owner) : lock_(owner->mutex_), value_(&owner->value_) { owner->check(); }
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Locked;
        explicit WriteGuard(Locked* owner)
            : lock_(owner->mutex_), owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {
            owner->check();
        }
        std::unique_lock<std::shared_mutex> lock_;
        Locked* owner_;
        int exceptions_at_entry_;
    };

    template <class... Args>
    explicit Locked(std::string name, Args&&... args)
        : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Both guards check the poisoned flag once the lock is held and throw LockPoisoned.
    ReadGuard read() const { return ReadGuard(this); }
    WriteGuard write() { return WriteGuard(this); }
    bool poisoned() const { return poisoned_.load(); }
    const std::string& name() const { return name_; }

private:
    void check() const {
        if (poisoned_.load()) throw LockPoisoned(name_);
    }

    std::string name_;
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace ekke
