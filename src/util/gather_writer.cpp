#include "util/gather_writer.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/files.hpp"

namespace ekke::files {
namespace {

constexpr size_t kStageBytes = size_t{1} << 18;
// Pieces below this size are cheaper to copy than to hand to the kernel separately.
constexpr size_t kReferFrom = 1024;
constexpr size_t kMaxPieces = IOV_MAX;

}  // namespace

GatherWriter::GatherWriter(int fd) : fd_(fd), stage_(new char[kStageBytes]) {
    pieces_.reserve(kMaxPieces);
}

void GatherWriter::copy(const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0 && error_.empty()) {
        if (used_ == kStageBytes) (void)flush();
        size_t take = std::min(n, kStageBytes - used_);
        std::memcpy(stage_.get() + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
    }
}

void GatherWriter::refer(const void* bytes, size_t n) {
    if (n < kReferFrom) return copy(bytes, n);
    if (!error_.empty()) return;
    close_staged_run();
    pieces_.push_back({const_cast<void*>(bytes), n});
    // Leave room for the staged run that may follow.
    if (pieces_.size() + 1 >= kMaxPieces) (void)flush();
}

void GatherWriter::close_staged_run() {
    if (used_ > run_start_) pieces_.push_back({stage_.get() + run_start_, used_ - run_start_});
    run_start_ = used_;
}

Status GatherWriter::flush() {
    if (!error_.empty()) return fail(error_);
    close_staged_run();
    iovec* next = pieces_.data();
    size_t left = pieces_.size();
    while (left > 0) {
        ssize_t n = ::writev(fd_, next, static_cast<int>(std::min(left, kMaxPieces)));
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = os_error(errno);
            break;
        }
        // Skip what was written; a short write leaves part of one piece.
        size_t done = static_cast<size_t>(n);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    pieces_.clear();
    used_ = run_start_ = 0;
    if (!error_.empty()) return fail(error_);
    return {};
}

}  // namespace ekke::files
