#pragma once
// A thread-safe queue of server-sent-event frames between a producer (a broadcast
// subscriber, an agent run, an MCP session) and the connection that writes them.
// Producers never touch the socket; the server drains the queue, sends keep-alive
// comments when it stays empty, and tells producers when the client has gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

namespace ekke::http {

namespace sse {
// "data: <line>\n" for every line of `data`, then a blank line.
std::string data_frame(std::string_view data);
// A full frame with optional id, event name and retry advice.
std::string frame(std::string_view data, std::optional<std::string_view> id = std::nullopt,
                  std::optional<std::string_view> event = std::nullopt,
                  std::optional<unsigned> retry_ms = std::nullopt);
}  // namespace sse

class EventStream {
  public:
    enum class Overflow {
        Block,       // a full queue makes push wait for the writer (bounded channel)
        DropOldest,  // a full queue silently drops its oldest frame (lagging subscriber)
    };

    struct Options {
        size_t capacity = 64;
        Overflow overflow = Overflow::Block;
        std::chrono::milliseconds keep_alive{15000};  // zero: no keep-alive comments
        std::string keep_alive_frame = ":\n\n";
    };

    EventStream() : EventStream(Options{}) {}
    explicit EventStream(Options options) : options_(std::move(options)) {}
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Producer side. Returns false once the client has gone or the stream is finished.
    bool push(std::string frame);
    // No more frames: the response ends after the queued ones are written.
    void finish();
    // The producer failed part-way: the connection is closed after the queued frames without
    // ending the body properly, so the client sees an incomplete response, not a short one.
    void abort();
    bool client_gone() const;

    // Consumer side (the connection writer).
    struct Batch {
        std::deque<std::string> frames;
        bool finished = false;
        bool aborted = false;  // with finished: end without the closing chunk
    };
    Batch take();
    // Called when new frames arrive or the stream finishes; runs on the producer's thread.
    void set_waker(std::function<void()> waker);
    void mark_client_gone();
    const Options& options() const { return options_; }

  private:
    // Runs the waker with `mutex_` let go meanwhile.
    void wake() REQUIRES(mutex_);

    Options options_;
    mutable Mutex mutex_;
    mutable std::condition_variable space_or_done_;
    std::deque<std::string> frames_ GUARDED_BY(mutex_);
    bool finished_ GUARDED_BY(mutex_) = false;
    bool aborted_ GUARDED_BY(mutex_) = false;
    bool client_gone_ GUARDED_BY(mutex_) = false;
    Mutex waker_mutex_;  // held while the waker runs or changes
    std::function<void()> waker_ GUARDED_BY(waker_mutex_);
};

}  // namespace ekke::http
