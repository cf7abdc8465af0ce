#pragma once
// Durable saves of one file, in the order of the states they hold. A writer takes a
// generation while it still holds the lock that guards the state it encoded, drops
// that lock (readers never wait for the disk), then commits: commits of one file run
// one at a time, and a commit whose generation is older than one already on disk is
// skipped, because a newer state (which includes this change) is already durable.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "util/result.hpp"

namespace ekke {

class SaveOrder {
public:
    // Call while holding the lock under which the state to save was read.
    uint64_t take() { return next_.fetch_add(1) + 1; }

    // Runs `write` unless a newer generation is already durable. Success means this
    // generation's state, or a newer one, is on disk.
    Status commit(uint64_t generation, const std::function<Status()>& write);

private:
    std::atomic<uint64_t> next_{0};
    std::mutex writing_;
    uint64_t durable_ = 0;  // guarded by writing_
};

// One SaveOrder per path, made on first use and kept for the process.
class SaveOrders {
public:
    SaveOrder& of(const std::filesystem::path& path);

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, std::unique_ptr<SaveOrder>> orders_;
};

}  // namespace ekke
