#pragma once
// A model server that accepts calls, reads each request and never answers: every call
// is held until release() (or the destructor, or two minutes), then its connection is
// dropped. Counts what it holds, so tests wait on state rather than on time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fake_http_server.hpp"

namespace ekke::fake {

class HungServer {
  public:
    // `capacity`: calls held at once; further ones wait unread in the accept queue.
    explicit HungServer(unsigned capacity = 32);
    ~HungServer();
    HungServer(const HungServer&) = delete;
    HungServer& operator=(const HungServer&) = delete;

    std::string base_url() const { return server_.base_url(); }
    // Calls read so far to `path` (held or already released).
    size_t calls_to(std::string_view path) const { return server_.requests_to(path).size(); }
    // Calls read so far, whatever their path.
    size_t calls() const { return server_.requests().size(); }
    // Calls being held right now.
    size_t held() const;
    // Drops every held call and every later one at once.
    void release();

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    size_t held_ = 0;
    HttpServer server_;  // last: joined before the state above goes
};

// Polls `condition` every 10 ms until it holds or `bound` passes; true when it held.
template <class F>
bool eventually(F&& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace ekke::fake
