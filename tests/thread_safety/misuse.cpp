// Uses of the annotated locks that clang's thread-safety analysis must refuse, one per
// FAULT value, and (FAULT 0) the same uses done right, which must compile cleanly.
// check.sh compiles each with -Werror=thread-safety.
#include <condition_variable>
#include <string>

#include "util/locked.hpp"
#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

#ifndef FAULT
#define FAULT 0
#endif

namespace {

// State guarded by a plain Mutex, with a helper that needs the lock.
class Counter {
  public:
    int next() {
        ekke::MutexLock lock(mutex_);
#if FAULT == 4
        ekke::MutexUnlock unlocked(mutex_);  // the lock is let go, then the field is touched
#endif
        while (paused_) lock.wait(resumed_);
        return bump();
    }
    int peek() const {
#if FAULT == 1
        return value_;  // no lock at all
#else
        ekke::MutexLock lock(mutex_);
        return value_;
#endif
    }
    int bump_unlocked() {
#if FAULT == 2
        return bump();  // calls a function that needs the lock without it
#else
        ekke::MutexLock lock(mutex_);
        return bump();
#endif
    }

  private:
    int bump() REQUIRES(mutex_) { return ++value_; }

    mutable ekke::Mutex mutex_;
    std::condition_variable resumed_;
    bool paused_ GUARDED_BY(mutex_) = false;
    int value_ GUARDED_BY(mutex_) = 0;
};

// State guarded by the lock inside a Locked value, as the store keeps its switch count.
class Store {
  public:
    unsigned generation() const {
        auto names = names_.read();
        return generation_ + static_cast<unsigned>(names->size());
    }
    void rename(std::string name) {
#if FAULT == 3
        auto names = names_.read();  // shared, but the write needs it exclusively
#else
        auto names = names_.write();
        *names = std::move(name);
#endif
        ++generation_;
    }
    unsigned stale() const {
        {
            auto names = names_.read();
        }
#if FAULT == 5
        return generation_;  // the guard has already gone
#else
        return 0;
#endif
    }

  private:
    ekke::Locked<std::string> names_{"names"};
    unsigned generation_ GUARDED_BY(names_.mutex()) = 0;
};

}  // namespace

int main() {
    Counter counter;
    Store store;
    store.rename("a");
    return counter.next() + counter.peek() + counter.bump_unlocked() +
           static_cast<int>(store.generation()) + static_cast<int>(store.stale());
}
