#include "http/listener.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "http/beast_request.hpp"
#include "http/body_pipe.hpp"
#include "http/event_stream.hpp"
#include "http/extract.hpp"

// Asio's coroutine frames come from its own operator new, which allocates with malloc
// and frees with free; GCC 12 pairs the operator new with the free and warns falsely.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ekke::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string describe(const boost::system::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

constexpr const char* kTooManyConnections =
    "Service Unavailable: too many open connections; try again later";

// A request the parser could not read (as opposed to a connection that ended or timed out).
bool is_malformed(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

Response head_too_large(size_t limit) {
    return Response::text(
        431, "Request Header Fields Too Large: the request head is over " + std::to_string(limit) +
                 " bytes. Send fewer or shorter headers; a browser usually sends too many "
                 "cookies for this host: clear the cookies of the service's address.");
}

Response body_too_large() {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

template <class Body>
void copy_headers(const Response& from, bhttp::response<Body>& to) {
    for (const auto& [name, value] : from.headers) to.insert(name, value);
}

}  // namespace

struct HttpServer::Impl {
    ServerOptions options;
    App app;
    HeadCheck admit;
    InlineCheck runs_inline;
    StreamCheck streams_body;
    // Declared before the I/O context: connection coroutines still pending when it is
    // destroyed release their slot here.
    std::atomic<size_t> open_connections{0};
    asio::io_context ioc;
    // The acceptor lives on its own strand: the accept loop and stop() both touch it.
    asio::strand<asio::io_context::executor_type> acceptor_strand;
    tcp::acceptor acceptor;
    uint16_t bound_port = 0;
    asio::thread_pool workers;
    std::vector<std::thread> threads;
    // The bodies handlers are reading as they arrive; failed when the server stops, so no
    // handler waits for bytes that will never come.
    Mutex pipes_mutex;
    std::vector<std::weak_ptr<BodyPipe>> pipes GUARDED_BY(pipes_mutex);
    std::atomic<bool> stopped{false};

    Impl(ServerOptions o, App a, HeadCheck h, InlineCheck i, StreamCheck b, unsigned io_threads,
         unsigned worker_threads)
        : options(std::move(o)),
          app(std::move(a)),
          admit(std::move(h)),
          runs_inline(std::move(i)),
          streams_body(std::move(b)),
          ioc(static_cast<int>(io_threads)),
          acceptor_strand(asio::make_strand(ioc)),
          acceptor(acceptor_strand),
          workers(worker_threads) {}

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc),
                                                               asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
                // Out of descriptors and the like: back off briefly instead of spinning.
                asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto ex = socket.get_executor();
            if (open_connections.load() >= options.limits.max_connections) {
                asio::co_spawn(ex, refuse_connection(std::move(socket)), asio::detached);
                continue;
            }
            ++open_connections;
            asio::co_spawn(ex, serve_connection(std::move(socket)), asio::detached);
        }
    }

    // Holds one of the capped connection slots for as long as a connection is served.
    struct ConnectionSlot {
        std::atomic<size_t>& count;
        ~ConnectionSlot() { --count; }
    };

    asio::awaitable<void> refuse_connection(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        co_await write_and_close(stream, Response::text(503, kTooManyConnections));
    }

    asio::awaitable<void> serve_connection(tcp::socket socket) {
        ConnectionSlot slot{open_connections};
        const FrameLimits& limits = options.limits;
        boost::system::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec) co_return;
        PeerAddress peer{remote.address().to_string(), remote.port()};
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            if (!first && buffer.size() == 0) {
                // Kept alive: wait for the next request's first bytes.
                stream.expires_after(limits.idle_timeout);
                auto [iec, in] = co_await stream.async_read_some(
                    buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
                if (iec) co_return;
                buffer.commit(in);
            }
            bhttp::request_parser<bhttp::string_body> parser;
            // No limit while reading the head: an oversized Content-Length must not be
            // answered before the head is admitted.
            parser.body_limit(boost::none);
            // The parser bounds the request line and the fields each; the whole head is
            // checked once it is read.
            parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
            stream.expires_after(limits.header_timeout);
            auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                               asio::as_tuple(asio::use_awaitable));
            if (hec) {
                if (hec == bhttp::error::header_limit)
                    co_await write_and_close(stream, head_too_large(limits.max_head_bytes));
                else if (is_malformed(hec))
                    co_await write_and_close(stream, Response::text(400, "Bad Request"));
                co_return;
            }
            if (hn > limits.max_head_bytes) {
                co_await write_and_close(stream, head_too_large(limits.max_head_bytes));
                co_return;
            }
            Request request = head_of(parser.get(), peer);
            if (admit) {
                if (auto refused = admit(request)) {
                    co_await write_and_close(stream, std::move(*refused));
                    co_return;
                }
            }
            if (streams_body && streams_body(request)) {
                co_await serve_streamed(stream, buffer, parser, std::move(request));
                co_return;
            }
            if (auto length = parser.content_length(); length && *length > kBodyLimit) {
                co_await write_and_close(stream, body_too_large());
                co_return;
            }
            parser.body_limit(kBodyLimit);
            if (!co_await continue_if_asked(stream, parser)) co_return;
            stream.expires_after(limits.body_timeout);
            auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
            if (bec) {
                if (bec == bhttp::error::body_limit)
                    co_await write_and_close(stream, body_too_large());
                else if (is_malformed(bec))
                    co_await write_and_close(stream, Response::text(400, "Bad Request"));
                co_return;
            }
            stream.expires_never();
            auto& raw = parser.get();
            bool keep_alive = raw.keep_alive();
            unsigned version = raw.version();
            request.body = std::move(raw.body());
            Response response;
            try {
                if (runs_inline && runs_inline(request))
                    response = app(request);
                else
                    response = co_await asio::co_spawn(
                        workers.get_executor(),
                        [this, &request]() -> asio::awaitable<Response> { co_return app(request); },
                        asio::use_awaitable);
            } catch (...) {
                // An unexpected failure ends only this connection.
                co_return;
            }
            if (response.stream) {
                auto first = response.stream->take();
                if (!first.finished) {
                    co_await stream_events(stream, response, version, std::move(first));
                    co_return;
                }
                // A stream that is already complete (an MCP answer) goes out as one plain
                // body: the same bytes for the client, and the connection stays open.
                response.stream->mark_client_gone();
                response.stream.reset();
                if (first.aborted) {
                    co_await write_and_close(
                        stream, Response::text(500, "the response failed before it was complete"));
                    co_return;
                }
                size_t total = 0;
                for (const auto& frame : first.frames) total += frame.size();
                response.body.reserve(total);
                for (const auto& frame : first.frames) response.body += frame;
            }
            bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status),
                                                    version};
            copy_headers(response, out);
            out.body() = std::move(response.body);
            out.keep_alive(keep_alive);
            out.prepare_payload();
            stream.expires_after(limits.write_timeout);
            auto [wec, wn] =
                co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
            if (wec || !keep_alive) {
                stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
        }
    }

    // Sends `100 Continue` when the admitted request asks for it and has a body to come;
    // false when the connection failed.
    template <class Parser>
    asio::awaitable<bool> continue_if_asked(beast::tcp_stream& stream, Parser& parser) {
        if (!beast::iequals(parser.get()[bhttp::field::expect], "100-continue") || parser.is_done())
            co_return true;
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        stream.expires_after(options.limits.write_timeout);
        auto [cec, cn] =
            co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
        co_return !cec;
    }

    // Runs the handler of a streamed-body request on the pool while the body is read into its
    // pipe, a piece at a time: reading pauses while the pipe is full and stops when the
    // handler has answered. The connection closes after the answer.
    asio::awaitable<void> serve_streamed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         bhttp::request_parser<bhttp::string_body>& head_parser,
                                         Request request) {
        const FrameLimits& limits = options.limits;
        if (auto length = head_parser.content_length();
            length && *length > limits.max_streamed_body_bytes) {
            co_await write_and_close(
                stream, Response::text(413, "The body is over the limit of " +
                                                std::to_string(limits.max_streamed_body_bytes) +
                                                " bytes for this route"));
            co_return;
        }
        bhttp::request_parser<bhttp::buffer_body> parser{std::move(head_parser)};
        parser.body_limit(limits.max_streamed_body_bytes);
        if (!co_await continue_if_asked(stream, parser)) co_return;
        auto ex = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(ex);
        // Wake-ups are posted to this connection's strand, so they run only while it waits:
        // a state checked before waiting cannot change unnoticed.
        auto wake = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
        auto pipe = std::make_shared<BodyPipe>();
        pipe->set_waker(wake);
        {
            MutexLock lock(pipes_mutex);
            std::erase_if(pipes, [](const auto& p) { return p.expired(); });
            pipes.push_back(pipe);
        }
        request.body_stream = pipe;
        struct Answer {
            Mutex mutex;
            bool ready GUARDED_BY(mutex) = false;
            std::optional<Response> response GUARDED_BY(mutex);
        };
        auto answer = std::make_shared<Answer>();
        auto held = std::make_shared<Request>(std::move(request));
        asio::post(workers, [this, held, answer, pipe, wake] {
            std::optional<Response> response;
            try {
                response = app(*held);
            } catch (...) {
                // Answered by closing the connection, like any other handler that throws.
            }
            pipe->stop_reading();
            {
                MutexLock lock(answer->mutex);
                answer->response = std::move(response);
                answer->ready = true;
            }
            wake();
        });
        auto answered = [&] {
            MutexLock lock(answer->mutex);
            return answer->ready;
        };
        auto wait_for_wake = [&]() -> asio::awaitable<void> {
            timer->expires_at(asio::steady_timer::time_point::max());
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        };

        // A stall is timed apart from the stream (whose own timeout would close the socket),
        // so the client still gets an answer saying why its upload ended.
        stream.expires_never();
        auto stall = std::make_shared<asio::steady_timer>(ex);
        auto reads = std::make_shared<uint64_t>(0);  // which read a stall belongs to
        auto stalled = std::make_shared<bool>(false);
        std::vector<char> piece(64 * 1024);
        while (!parser.is_done() && !pipe->reader_stopped()) {
            auto& body = parser.get().body();
            body.data = piece.data();
            body.size = piece.size();
            uint64_t this_read = ++*reads;
            stall->expires_after(limits.streamed_body_stall);
            stall->async_wait([reads, stalled, this_read,
                               socket = &stream.socket()](boost::system::error_code ec) {
                if (ec || *reads != this_read) return;
                *stalled = true;
                boost::system::error_code ignored;
                socket->cancel(ignored);
            });
            auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer, parser,
                                                             asio::as_tuple(asio::use_awaitable));
            ++*reads;
            stall->cancel();
            if (rec == bhttp::error::need_buffer) rec = {};
            if (!rec) *stalled = false;  // a stall that fired as the read completed
            if (rec) {
                if (rec == bhttp::error::body_limit)
                    pipe->fail(413, "the body is over the limit of " +
                                        std::to_string(limits.max_streamed_body_bytes) +
                                        " bytes for this route");
                else if (*stalled)
                    pipe->fail(408, "the upload stalled: nothing arrived for " +
                                        std::to_string(limits.streamed_body_stall.count()) + " ms");
                else
                    pipe->fail(400, "the upload ended before the body was complete (" +
                                        describe(rec) + ")");
                break;
            }
            std::string_view got(piece.data(), piece.size() - body.size);
            while (!got.empty() && !pipe->offer(got)) {
                if (pipe->reader_stopped()) break;
                co_await wait_for_wake();
            }
        }
        if (parser.is_done()) pipe->finish();
        stream.expires_never();
        while (!answered()) co_await wait_for_wake();
        std::optional<Response> response;
        {
            MutexLock lock(answer->mutex);
            response = std::move(answer->response);
        }
        if (!response) co_return;
        if (response->stream) {
            // A streamed body's answer is a plain one; a stream is not kept open here.
            response->stream->mark_client_gone();
            response->stream.reset();
        }
        co_await write_and_close(stream, std::move(*response));
    }

    asio::awaitable<void> write_and_close(beast::tcp_stream& stream, Response response) {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), 11};
        copy_headers(response, out);
        out.body() = std::move(response.body);
        out.keep_alive(false);
        out.prepare_payload();
        stream.expires_after(options.limits.write_timeout);
        auto [wec, wn] =
            co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        // Lingering close: read and discard what the client is still sending for a
        // short while, so closing does not reset the connection before it reads the answer.
        stream.expires_after(std::chrono::seconds(2));
        std::array<char, 16384> sink;
        for (size_t drained = 0; drained < 16 * kBodyLimit;) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink),
                                                            asio::as_tuple(asio::use_awaitable));
            if (rec) break;
            drained += n;
        }
    }

    // Writes the stream's frames as chunks until it finishes or the client goes away,
    // with a keep-alive comment whenever it stays quiet for the configured interval.
    // `first` is what the stream held when the handler returned.
    asio::awaitable<void> stream_events(beast::tcp_stream& stream, Response& response,
                                        unsigned version, EventStream::Batch first) {
        auto events = response.stream;
        // However this coroutine ends (even destroyed unfinished when the server stops),
        // the producer is told and drops the waker that refers to this connection.
        struct ClientGone {
            std::shared_ptr<EventStream> events;
            ~ClientGone() { events->mark_client_gone(); }
        } client_gone{events};
        bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status),
                                                version};
        copy_headers(response, head);
        head.chunked(true);
        head.keep_alive(false);
        bhttp::response_serializer<bhttp::empty_body> serializer{head};
        const auto write_timeout = options.limits.write_timeout;
        stream.expires_after(write_timeout);
        auto [hec, hn] = co_await bhttp::async_write_header(stream, serializer,
                                                            asio::as_tuple(asio::use_awaitable));
        if (hec) {
            events->mark_client_gone();
            co_return;
        }
        auto ex = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(ex);
        auto gone = std::make_shared<bool>(false);
        // SSE clients send nothing more: readability means the peer closed.
        stream.socket().async_wait(tcp::socket::wait_read,
                                   [gone, timer](boost::system::error_code) {
                                       *gone = true;
                                       timer->cancel();
                                   });
        // Set on the strand by every wake-up; a wake-up that lands while a chunk is being
        // written (no timer wait to cancel yet) must not be lost.
        auto woken = std::make_shared<bool>(false);
        events->set_waker([timer, ex, woken] {
            asio::post(ex, [timer, woken] {
                *woken = true;
                timer->cancel();
            });
        });

        // Each chunk must be taken by the client within the write timeout, or the
        // connection is dropped and the producer learns the client has gone.
        auto write_chunk = [&](const std::string& frame) -> asio::awaitable<bool> {
            stream.expires_after(write_timeout);
            auto [wec, wn] =
                co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(frame)),
                                           asio::as_tuple(asio::use_awaitable));
            co_return !wec;
        };
        bool ok = true;
        for (bool initial = true; ok && !*gone; initial = false) {
            *woken = false;
            auto batch = initial ? std::move(first) : events->take();
            for (const auto& frame : batch.frames) {
                if (!(ok = co_await write_chunk(frame))) break;
            }
            if (!ok) break;
            if (batch.finished && batch.aborted) break;  // closed without the last chunk
            if (batch.finished) {
                stream.expires_after(write_timeout);
                co_await asio::async_write(stream, bhttp::make_chunk_last(),
                                           asio::as_tuple(asio::use_awaitable));
                break;
            }
            // Frames pushed before the waker was set would not wake anyone: look again at once.
            if (*woken || initial) continue;
            // A stream without keep-alive comments (a file download) just waits.
            bool keep_alive = events->options().keep_alive.count() > 0;
            if (keep_alive)
                timer->expires_after(events->options().keep_alive);
            else
                timer->expires_at(asio::steady_timer::time_point::max());
            auto [tec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (keep_alive && !tec && !*gone)
                ok = co_await write_chunk(events->options().keep_alive_frame);
        }
        events->mark_client_gone();
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }
};

unsigned default_worker_threads() {
    return std::max(16u, 8 * std::max(1u, std::thread::hardware_concurrency()));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(ServerOptions options, App app,
                                                     HeadCheck admit, InlineCheck runs_inline,
                                                     StreamCheck streams_body) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned io_threads = options.io_threads ? options.io_threads : cores;
    unsigned worker_threads =
        options.worker_threads ? options.worker_threads : default_worker_threads();
    auto impl =
        std::make_unique<Impl>(options, std::move(app), std::move(admit), std::move(runs_inline),
                               std::move(streams_body), io_threads, worker_threads);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return fail(describe(ec));
    tcp::endpoint endpoint(address, options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(describe(ec));
    impl->bound_port = impl->acceptor.local_endpoint(ec).port();
    asio::co_spawn(impl->acceptor_strand, impl->accept_loop(), asio::detached);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const {
    return impl_->bound_port;
}

void HttpServer::start() {
    unsigned n = impl_->options.io_threads ? impl_->options.io_threads
                                           : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::run() {
    start();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

void HttpServer::stop() {
    if (!impl_ || impl_->stopped.exchange(true)) return;
    asio::post(impl_->acceptor_strand, [impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    impl_->ioc.stop();
    for (auto& t : impl_->threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    {
        MutexLock lock(impl_->pipes_mutex);
        for (auto& weak : impl_->pipes)
            if (auto pipe = weak.lock()) pipe->fail(503, "the service is stopping");
    }
    impl_->workers.join();
}

}  // namespace ekke::http
