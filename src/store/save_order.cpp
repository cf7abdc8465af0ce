#include "store/save_order.hpp"

namespace ekke {

Status SaveOrder::commit(uint64_t generation, const std::function<Status()>& write) {
    std::lock_guard lock(writing_);
    if (generation <= durable_) return {};
    if (auto written = write(); !written) return written;
    durable_ = generation;
    return {};
}

SaveOrder& SaveOrders::of(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    auto& slot = orders_[path.lexically_normal()];
    if (!slot) slot = std::make_unique<SaveOrder>();
    return *slot;
}

}  // namespace ekke
