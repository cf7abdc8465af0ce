#include "util/work_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

namespace ekke::work_pool {
namespace {

// One job: parts are handed out under the pool's mutex, and the job (which lives on its
// caller's stack) is only touched under that mutex, so the caller may return as soon as
// it sees every part finished.
struct Job {
    void (*fn)(void*, size_t);
    void* ctx;
    size_t parts;
    size_t next = 0;
    size_t finished = 0;
};

class Pool {
  public:
    Pool() {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 1; i < cores; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Pool() {
        {
            MutexLock lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    size_t width() const { return threads_.size() + 1; }

    void run(Job& job) {
        MutexLock lock(mutex_);
        if (!threads_.empty() && job.parts > 1) {
            queue_.push_back(&job);
            wake_.notify_all();
        }
        while (job.next < job.parts) run_part(job);
        while (job.finished != job.parts) lock.wait(done_);
    }

  private:
    // Takes the next part of `job` and runs it with the lock released.
    void run_part(Job& job) REQUIRES(mutex_) {
        size_t part = job.next++;
        if (job.next == job.parts) std::erase(queue_, &job);
        {
            MutexUnlock unlocked(mutex_);
            job.fn(job.ctx, part);
        }
        if (++job.finished == job.parts) done_.notify_all();
    }

    void work() {
        MutexLock lock(mutex_);
        for (;;) {
            while (!stopping_ && queue_.empty()) lock.wait(wake_);
            if (stopping_) return;
            run_part(*queue_.front());
        }
    }

    Mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Job*> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

size_t width() {
    return pool().width();
}

void run(size_t parts, void (*fn)(void*, size_t), void* ctx) {
    if (parts == 0) return;
    Job job{fn, ctx, parts};
    pool().run(job);
}

}  // namespace ekke::work_pool
