#pragma once
// Whole lines to a stream shared by many threads: one lock per line, flushed at once,
// so lines from concurrent requests never interleave.
#include <mutex>
#include <ostream>
#include <string_view>

namespace ekke {

class LineWriter {
  public:
    explicit LineWriter(std::ostream& out) : out_(out) {}

    void line(std::string_view text) {
        std::lock_guard lock(mutex_);
        out_ << text << std::endl;
    }

  private:
    std::mutex mutex_;
    std::ostream& out_;
};

}  // namespace ekke
