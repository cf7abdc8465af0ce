#pragma once
// A fixed number of slots, taken without waiting: admission for work that must not pile
// up (agent runs, calls that wait on a model server). Thread-safe.
#include <atomic>
#include <cstddef>
#include <memory>

namespace ekke {

class Slots : public std::enable_shared_from_this<Slots> {
  public:
    // Held while the work lasts; the slot is given back when the last copy is dropped.
    using Slot = std::shared_ptr<void>;

    static std::shared_ptr<Slots> create(size_t limit) {
        return std::shared_ptr<Slots>(new Slots(limit));
    }

    // A slot, or nullptr at once when all are taken.
    Slot try_acquire() {
        size_t used = used_.load();
        do {
            if (used >= limit_) return nullptr;
        } while (!used_.compare_exchange_weak(used, used + 1));
        // Any non-null pointer marks the slot; the deleter gives it back.
        return Slot(this, [self = shared_from_this()](void*) { self->used_.fetch_sub(1); });
    }
    size_t limit() const { return limit_; }
    size_t in_use() const { return used_.load(); }

  private:
    explicit Slots(size_t limit) : limit_(limit) {}
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

}  // namespace ekke
