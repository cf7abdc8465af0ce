/*
 * Passes a request body from the connection's thread to a handler's thread through a mutex-guarded
 * queue of pieces, bounded by capacity_ bytes. offer, finish and fail are the connection's side
 * and signal arrived_; read blocks on it, and stop_reading drops the queue. When the reader takes
 * a piece or stops, wake runs the connection's waker so that a refused offer can be retried.
 */
#include "http/body_pipe.hpp"

namespace ekke::http {

Result<bool> BodyPipe::read(std::string& out) {
    {
        MutexLock lock(mutex_);
        while (pieces_.empty() && !finished_ && !error_) lock.wait(arrived_);
        if (!pieces_.empty()) {
            out = std::move(pieces_.front());
            pieces_.pop_front();
            held_ -= out.size();
        } else if (error_) {
            return ekke::fail(*error_);
        } else {
            return false;
        }
    }
    // The waker runs after mutex_ is released, so it may call back into the pipe.
    wake();
    return true;
}

void BodyPipe::stop_reading() {
    {
        MutexLock lock(mutex_);
        stopped_ = true;
        // Later offers return false, which tells the connection to stop the upload.
        pieces_.clear();
        held_ = 0;
    }
    wake();
}

size_t BodyPipe::received() const {
    MutexLock lock(mutex_);
    return received_;
}

bool BodyPipe::offer(std::string_view piece) {
    {
        MutexLock lock(mutex_);
        if (stopped_) return false;
        // One piece always fits, so a piece larger than the capacity cannot block forever.
        if (held_ > 0 && held_ + piece.size() > capacity_) return false;
        pieces_.emplace_back(piece);
        held_ += piece.size();
        received_ += piece.size();
    }
    arrived_.notify_one();
    return true;
}

void BodyPipe::finish() {
    {
        MutexLock lock(mutex_);
        finished_ = true;
    }
    arrived_.notify_one();
}

void BodyPipe::fail(unsigned status, std::string why) {
    {
        MutexLock lock(mutex_);
        // Only the first failure is kept; later calls leave its reason and status in place.
        if (!error_) {
            error_ = std::move(why);
            error_status_ = status;
        }
    }
    arrived_.notify_one();
}

unsigned BodyPipe::failure_status() const {
    MutexLock lock(mutex_);
    return error_status_;
}

bool BodyPipe::reader_stopped() const {
    MutexLock lock(mutex_);
    return stopped_;
}

void BodyPipe::set_waker(std::function<void()> waker) {
    MutexLock lock(waker_mutex_);
    waker_ = std::move(waker);
}

void BodyPipe::wake() {
    MutexLock lock(waker_mutex_);
    if (waker_) waker_();
}

}  // namespace ekke::http
