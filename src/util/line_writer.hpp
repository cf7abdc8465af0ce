#pragma once
// Whole lines to a stream shared by many threads: one lock per line, flushed at once,
// so lines from concurrent requests never interleave.
#include <ostream>
#include <string_view>

#include "util/mutex.hpp"

namespace ekke {

class LineWriter {
  public:
    explicit LineWriter(std::ostream& out) : out_(out) {}

    void line(std::string_view text) {
        MutexLock lock(mutex_);
        out_ << text << std::endl;
    }

  private:
    Mutex mutex_;
    std::ostream& out_ GUARDED_BY(mutex_);
};

}  // namespace ekke
