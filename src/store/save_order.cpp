/*
 * Implements the two classes declared beside it. SaveOrder runs every commit or hold of one file
 * under the writing_ mutex and keeps durable_, the newest change number known to be on disk. A
 * commit whose change is already covered is skipped without writing. SaveOrders gives each
 * normalized path one SaveOrder that is kept for the whole process.
 */
#include "store/save_order.hpp"

#include <algorithm>

namespace ekke::store {

Status SaveOrder::commit(uint64_t needed, uint64_t holds, const std::function<Status()>& write) {
    MutexLock lock(writing_);
    // Equal counts as covered, because a state on disk that holds change durable_ also holds every
    // earlier change.
    if (needed <= durable_) return {};
    if (auto written = write(); !written) return written;
    // The max keeps durable_ from ever going back, even if a hold has already raised it past
    // `holds`.
    durable_ = std::max(durable_, holds);
    return {};
}

Status SaveOrder::commit_then(uint64_t needed, uint64_t holds, const std::function<Status()>& write,
                              const std::function<Status()>& use) {
    MutexLock lock(writing_);
    if (needed > durable_) {
        if (auto written = write(); !written) return written;
        durable_ = std::max(durable_, holds);
    }
    return use();
}

Status SaveOrder::hold(const std::function<Status(uint64_t& durable)>& use) {
    MutexLock lock(writing_);
    uint64_t durable = durable_;
    Status out = use(durable);
    durable_ = std::max(durable_, durable);
    return out;
}

SaveOrder& SaveOrders::of(const std::filesystem::path& path) {
    MutexLock lock(mutex_);
    // lexically_normal makes "a/./b" and "a/b" share one SaveOrder, so both spellings are ordered
    // together. The pointer stays valid after the lock is released because the entry is never
    // erased.
    auto& slot = orders_[path.lexically_normal()];
    if (!slot) slot = std::make_unique<SaveOrder>();
    return *slot;
}

}  // namespace ekke::store
