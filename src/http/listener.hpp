#pragma once
// The HTTP/1.1 server: one acceptor, one coroutine per connection, keep-alive,
// handlers run on a blocking worker pool (cheap ones on the I/O thread), server-sent-event
// bodies streamed in chunks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/frame_limits.hpp"
#include "http/http_types.hpp"
#include "util/result.hpp"

namespace ekke::http {

struct ServerOptions {
    std::string address = "0.0.0.0";
    uint16_t port = 0;            // 0 picks a free port (tests)
    unsigned io_threads = 0;      // 0 = one per processor
    unsigned worker_threads = 0;  // handler pool; 0 = default_worker_threads()
    FrameLimits limits;
};

// The handler pool when none is given: max(16, 8 x processors).
unsigned default_worker_threads();

// Looks at a request's head (method, path, query, headers, peer; no body yet) as soon
// as it is read: nullopt lets the request go on, an answer refuses it. A refused
// request never gets `100 Continue`, its body is never read and its connection closes.
using HeadCheck = std::function<std::optional<Response>(const Request& head)>;

// Says, from a request's head, whether its handler only reads memory without waiting; such
// a request is answered on its connection's I/O thread instead of the worker pool.
using InlineCheck = std::function<bool(const Request& head)>;

// Says, from a request's head, whether its handler takes the body as a stream
// (`Request::body_stream`) while it arrives, under FrameLimits' streamed-body bounds. Such a
// request's connection closes after the answer.
using StreamCheck = std::function<bool(const Request& head)>;

class HttpServer {
  public:
    using App = std::function<Response(Request&)>;

    // Binds at once; a bind failure ("Address already in use ...") is returned.
    static Result<std::unique_ptr<HttpServer>> bind(ServerOptions options, App app,
                                                    HeadCheck admit = {},
                                                    InlineCheck runs_inline = {},
                                                    StreamCheck streams_body = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;
    // Serves on the I/O threads until stop(); returns when they have all ended.
    void run();
    // Starts serving on background threads and returns at once.
    void start();
    void stop();

    struct Impl;

  private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ekke::http
