/*
 * Builds server-sent-event frames and implements EventStream, a queue under mutex_ shared by a
 * producer and the connection writer. push adds frames and, depending on the Overflow option,
 * either blocks or drops the oldest frame; finish and abort end the stream, and take hands the
 * writer everything queued along with the end flags. Each change the writer must act on runs the
 * waker outside mutex_, and mark_client_gone empties the queue and discards the waker so that
 * producers stop.
 */
#include "http/event_stream.hpp"

namespace ekke::http {

namespace sse {

std::string frame(std::string_view data, std::optional<std::string_view> id,
                  std::optional<std::string_view> event, std::optional<unsigned> retry_ms) {
    std::string out;
    out.reserve(data.size() + 16);
    // frame("a\nb", "7") yields "id: 7\ndata: a\ndata: b\n\n".
    if (id) out.append("id: ").append(*id).append("\n");
    if (event) out.append("event: ").append(*event).append("\n");
    if (retry_ms) out.append("retry: ").append(std::to_string(*retry_ms)).append("\n");
    // Every line of the payload becomes its own data field.
    size_t start = 0;
    for (;;) {
        size_t nl = data.find('\n', start);
        std::string_view line =
            data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A trailing CR is dropped from each line, so "a\r\nb" frames like "a\nb"; an empty
        // payload still yields one empty data field.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append("data: ").append(line).append("\n");
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    out.append("\n");
    return out;
}

std::string data_frame(std::string_view data) {
    return frame(data);
}

}  // namespace sse

bool EventStream::push(std::string frame) {
    MutexLock lock(mutex_);
    if (options_.overflow == Overflow::Block) {
        // Waits for take to make room; finish, abort or a departed client also release the wait,
        // and the push is then refused.
        while (!client_gone_ && !finished_ && frames_.size() >= options_.capacity)
            lock.wait(space_or_done_);
    }
    if (client_gone_ || finished_) return false;
    // In Block mode the queue always has room by this point, so only DropOldest can find it full
    // here.
    if (options_.overflow == Overflow::DropOldest && frames_.size() >= options_.capacity)
        frames_.pop_front();
    frames_.push_back(std::move(frame));
    wake();
    return true;
}

void EventStream::finish() {
    MutexLock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    space_or_done_.notify_all();
    wake();
}

void EventStream::abort() {
    MutexLock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    aborted_ = true;
    space_or_done_.notify_all();
    wake();
}

bool EventStream::client_gone() const {
    MutexLock lock(mutex_);
    return client_gone_;
}

EventStream::Batch EventStream::take() {
    MutexLock lock(mutex_);
    Batch batch;
    batch.frames.swap(frames_);
    batch.finished = finished_;
    batch.aborted = aborted_;
    // Taking empties the queue, so a producer blocked on a full queue can continue.
    space_or_done_.notify_all();
    return batch;
}

void EventStream::set_waker(std::function<void()> waker) {
    {
        MutexLock guard(waker_mutex_);
        waker_ = std::move(waker);
    }
    MutexLock lock(mutex_);
    // A waker installed after frames or the end have already arrived runs at once, so they do not
    // wait for the next push.
    if (!frames_.empty() || finished_) wake();
}

void EventStream::mark_client_gone() {
    {
        MutexLock lock(mutex_);
        client_gone_ = true;
        frames_.clear();
        space_or_done_.notify_all();
    }
    // Returns only once no wake-up is running: the waker (and the connection's timer it
    // holds) is released here, on the writer's side, never later by a producer.
    MutexLock guard(waker_mutex_);
    waker_ = nullptr;
}

void EventStream::wake() {
    // mutex_ is released before waker_mutex_ is taken, so a waker that calls back into the stream
    // does not block on mutex_.
    MutexUnlock unlocked(mutex_);
    MutexLock guard(waker_mutex_);
    if (waker_) waker_();
}

}  // namespace ekke::http
