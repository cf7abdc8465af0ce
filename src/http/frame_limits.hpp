#pragma once
// Every bound the HTTP frame puts on a connection, in one record. The defaults suit a
// local service; tests shorten the timeouts and lower the cap.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ekke::http {

struct FrameLimits {
    // From the connection's first byte wait (or a keep-alive request's first byte) to
    // the end of the request head.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    // Reading the whole body, once the head is accepted.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // Each write of a response, and each chunk of an event stream: a client that stops
    // reading is dropped (and its stream's producer told it has gone).
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    // The request head (request line and header fields) may be this long; a longer one
    // gets 431. Browsers send every cookie of the host, which soon passes 8 KB on
    // localhost, where every local web app leaves its own.
    size_t max_head_bytes = 32 * 1024;
    // A route that streams its request body (an import of a large export) is held to its own
    // bounds instead of the buffered body's 2 MiB and body_timeout: this many bytes, and no
    // pause between two pieces longer than the stall time, however long the whole takes.
    uint64_t max_streamed_body_bytes = uint64_t{16} << 30;
    std::chrono::milliseconds streamed_body_stall{std::chrono::seconds(30)};
    // Open connections served at once; a new one beyond this gets 503 and is closed.
    size_t max_connections = 512;
};

}  // namespace ekke::http
