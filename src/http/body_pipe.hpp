#pragma once
// A request body handed to its handler while it is still arriving: the connection puts
// pieces in, the handler (on a worker thread) reads them out. The pipe holds at most a few
// pieces, so a body of any size passes through bounded memory, and a handler that stops
// reading early (a bad line) stops the upload.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/mutex.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace ekke::http {

class BodyPipe {
  public:
    explicit BodyPipe(size_t capacity_bytes = size_t{4} << 20) : capacity_(capacity_bytes) {}
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;

    // ---- the handler's side ----

    // Waits for the next piece and moves it into `out` (replacing what it held): true with a
    // piece, false at the end of the body; fails when the upload broke off (the connection
    // closed, stalled, or passed the size limit), with the reason.
    Result<bool> read(std::string& out);
    // The status that fits the failure read() reported: 413 past the size limit, 408 for a
    // stall, 400 otherwise.
    unsigned failure_status() const;
    // The handler wants no more of the body (it has answered).
    void stop_reading();
    // Bytes taken in so far.
    size_t received() const;

    // ---- the connection's side ----

    // Adds a piece if there is room; false when the pipe is full (call again after the waker
    // ran) or the handler has stopped reading.
    bool offer(std::string_view piece);
    // The body is complete.
    void finish();
    // The upload broke off; the handler's next read fails with `why`.
    void fail(unsigned status, std::string why);
    bool reader_stopped() const;
    // Runs (on the reader's thread) when room frees up or the reader stops.
    void set_waker(std::function<void()> waker);

  private:
    void wake();

    const size_t capacity_;
    mutable Mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> pieces_ GUARDED_BY(mutex_);
    size_t held_ GUARDED_BY(mutex_) = 0;
    size_t received_ GUARDED_BY(mutex_) = 0;
    bool finished_ GUARDED_BY(mutex_) = false;
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::optional<std::string> error_ GUARDED_BY(mutex_);
    unsigned error_status_ GUARDED_BY(mutex_) = 400;
    Mutex waker_mutex_;
    std::function<void()> waker_ GUARDED_BY(waker_mutex_);
};

}  // namespace ekke::http
