#pragma once
// Durable saves of one file, in the order of the states they hold. Each change gets a
// number under the lock that guards the state. A writer then either encodes the state
// under that lock and writes the bytes after dropping it, or writes the state straight
// from memory under a shared hold of the lock (readers still never wait for the disk).
// Commits of one file run one at a time, and a commit whose change is already held by a
// state on disk is skipped, because that newer state includes it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "util/mutex.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace ekke::store {

class SaveOrder {
  public:
    // Call while holding the lock that guards the state, right after changing it: the
    // change's number.
    uint64_t take() { return next_.fetch_add(1) + 1; }
    // Call while holding that lock (shared is enough): the newest change the state holds.
    uint64_t latest() const { return next_.load(); }

    // Runs `write` unless a state holding change `needed` is already durable; `holds` is
    // the newest change in the state `write` writes. Success means a state holding
    // `needed` is on disk.
    Status commit(uint64_t needed, uint64_t holds, const std::function<Status()>& write);
    // For a state encoded right where its generation was taken.
    Status commit(uint64_t generation, const std::function<Status()>& write) {
        return commit(generation, generation, write);
    }
    // Like commit, then runs `use` before any other commit of the file can start: `use`
    // sees the file holding `needed` (or a newer state) and nothing can replace it meanwhile.
    Status commit_then(uint64_t needed, uint64_t holds, const std::function<Status()>& write,
                       const std::function<Status()>& use);
    // Runs `use` while no commit of the file runs. `use` may put a state on disk itself and
    // then raise `durable` to the change that state holds, so older commits are skipped.
    Status hold(const std::function<Status(uint64_t& durable)>& use);

    // Runs `read` while no commit of this file is under way, so what it reads of the file
    // (and of files saved in the same commit) is one saved state.
    template <class Read>
    auto while_idle(Read&& read) {
        MutexLock lock(writing_);
        return read();
    }

  private:
    std::atomic<uint64_t> next_{0};
    Mutex writing_;
    uint64_t durable_ GUARDED_BY(writing_) = 0;
};

// One SaveOrder per path, made on first use and kept for the process.
class SaveOrders {
  public:
    SaveOrder& of(const std::filesystem::path& path);

  private:
    Mutex mutex_;
    std::map<std::filesystem::path, std::unique_ptr<SaveOrder>> orders_ GUARDED_BY(mutex_);
};

}  // namespace ekke::store
