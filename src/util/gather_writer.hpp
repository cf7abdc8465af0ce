#pragma once
// Writes a stream of pieces to a descriptor with few system calls and few copies: small
// pieces are copied into a staging buffer, large pieces from memory that stays put until
// flush() are passed to writev() by reference, so they are never copied in user space.
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace ekke::files {

class GatherWriter {
  public:
    explicit GatherWriter(int fd);

    // Copies `bytes` (which may be gone once this returns).
    void copy(const void* bytes, size_t n);
    // Refers to `bytes`, which must stay unchanged until flush(); small pieces are copied.
    void refer(const void* bytes, size_t n);
    // Writes everything pending. After a failure every later call does nothing and
    // flush() keeps returning the first error.
    Status flush();

  private:
    void close_staged_run();

    int fd_;
    std::unique_ptr<char[]> stage_;
    size_t used_ = 0;       // bytes of stage_ in use
    size_t run_start_ = 0;  // first staged byte not yet in pieces_
    std::vector<iovec> pieces_;
    std::string error_;
};

}  // namespace ekke::files
