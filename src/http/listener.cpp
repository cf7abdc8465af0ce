#include "http/listener.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "http/event_stream.hpp"
#include "http/extract.hpp"

namespace ekke::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleConnectionTimeout = std::chrono::seconds(300);

std::string describe(const boost::system::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Request to_request(bhttp::request<bhttp::string_body>& req, const PeerAddress& peer) {
    Request r;
    r.method = std::string(req.method_string());
    std::string_view target = req.target();
    auto q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.peer = peer;
    r.body = std::move(req.body());
    return r;
}

template <class Body>
void copy_headers(const Response& from, bhttp::response<Body>& to) {
    for (const auto& [name, value] : from.headers) to.insert(name, value);
}

}  // namespace

struct HttpServer::Impl {
    ServerOptions options;
    App app;
    asio::io_context ioc;
    // The acceptor lives on its own strand: the accept loop and stop() both touch it.
    asio::strand<asio::io_context::executor_type> acceptor_strand;
    tcp::acceptor acceptor;
    uint16_t bound_port = 0;
    asio::thread_pool workers;
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};

    Impl(ServerOptions o, App a, unsigned io_threads, unsigned worker_threads)
        : options(std::move(o)),
          app(std::move(a)),
          ioc(static_cast<int>(io_threads)),
          acceptor_strand(asio::make_strand(ioc)),
          acceptor(acceptor_strand),
          workers(worker_threads) {}

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
                // Out of descriptors and the like: back off briefly instead of spinning.
                asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_connection(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve_connection(tcp::socket socket) {
        boost::system::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec) co_return;
        PeerAddress peer{remote.address().to_string(), remote.port()};
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(kBodyLimit);
            stream.expires_after(kIdleConnectionTimeout);
            auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            boost::system::error_code rec = hec;
            if (!rec) {
                auto expect = parser.get()[bhttp::field::expect];
                if (beast::iequals(expect, "100-continue")) {
                    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
                    auto [cec, cn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
                    if (cec) co_return;
                }
                auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                rec = bec;
            }
            if (rec) {
                if (rec == bhttp::error::body_limit)
                    co_await write_and_close(stream, Response::text(413, "Failed to buffer the request body: length limit exceeded"));
                else if (rec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                         rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message)
                    co_await write_and_close(stream, Response::text(400, "Bad Request"));
                co_return;
            }
            stream.expires_never();
            auto& raw = parser.get();
            bool keep_alive = raw.keep_alive();
            unsigned version = raw.version();
            Request request = to_request(raw, peer);
            Response response;
            try {
                response = co_await asio::co_spawn(
                    workers.get_executor(),
                    [this, &request]() -> asio::awaitable<Response> { co_return app(request); }, asio::use_awaitable);
            } catch (...) {
                // An unexpected failure ends only this connection.
                co_return;
            }
            if (response.stream) {
                co_await stream_events(stream, response, version);
                co_return;
            }
            bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
            copy_headers(response, out);
            out.body() = std::move(response.body);
            out.keep_alive(keep_alive);
            out.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
            if (wec || !keep_alive) {
                stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
        }
    }

    asio::awaitable<void> write_and_close(beast::tcp_stream& stream, Response response) {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), 11};
        copy_headers(response, out);
        out.body() = std::move(response.body);
        out.keep_alive(false);
        out.prepare_payload();
        co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        // Lingering close: read and discard what the client is still sending for a
        // short while, so closing does not reset the connection before it reads the answer.
        stream.expires_after(std::chrono::seconds(2));
        std::array<char, 16384> sink;
        for (size_t drained = 0; drained < 16 * kBodyLimit;) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
            drained += n;
        }
    }

    // Writes the stream's frames as chunks until it finishes or the client goes away,
    // with a keep-alive comment whenever it stays quiet for the configured interval.
    asio::awaitable<void> stream_events(beast::tcp_stream& stream, Response& response, unsigned version) {
        auto events = response.stream;
        bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), version};
        copy_headers(response, head);
        head.chunked(true);
        head.keep_alive(false);
        bhttp::response_serializer<bhttp::empty_body> serializer{head};
        auto [hec, hn] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (hec) {
            events->mark_client_gone();
            co_return;
        }
        auto ex = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(ex);
        auto gone = std::make_shared<bool>(false);
        // SSE clients send nothing more: readability means the peer closed.
        stream.socket().async_wait(tcp::socket::wait_read, [gone, timer](boost::system::error_code) {
            *gone = true;
            timer->cancel();
        });
        // Set on the strand by every wake-up; a wake-up that lands while a chunk is being
        // written (no timer wait to cancel yet) must not be lost.
        auto woken = std::make_shared<bool>(false);
        events->set_waker([timer, ex, woken] { asio::post(ex, [timer, woken] { *woken = true; timer->cancel(); }); });

        auto write_chunk = [&](const std::string& frame) -> asio::awaitable<bool> {
            auto [wec, wn] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(frame)),
                                                        asio::as_tuple(asio::use_awaitable));
            co_return !wec;
        };
        bool ok = true;
        while (ok && !*gone) {
            *woken = false;
            auto batch = events->take();
            for (const auto& frame : batch.frames) {
                if (!(ok = co_await write_chunk(frame))) break;
            }
            if (!ok) break;
            if (batch.finished) {
                co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
                break;
            }
            if (*woken) continue;
            timer->expires_after(events->options().keep_alive);
            auto [tec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (!tec && !*gone) ok = co_await write_chunk(events->options().keep_alive_frame);
        }
        events->mark_client_gone();
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::bind(ServerOptions options, App app) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned io_threads = options.io_threads ? options.io_threads : cores;
    unsigned worker_threads = options.worker_threads ? options.worker_threads : std::max(16u, 8 * cores);
    auto impl = std::make_unique<Impl>(options, std::move(app), io_threads, worker_threads);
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

uint16_t HttpServer::port() const { return impl_->bound_port; }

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
    impl_->workers.join();
}

}  // namespace ekke::http
