// The HTTP server itself, driven by small applications made for each test.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "http/event_stream.hpp"
#include "http/extract.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "http_client.hpp"

namespace ekke {
namespace {

using test::http_request;
using test::HttpConnection;

// Tests the HTTP server on its own, with handlers written inside each test and no service around
// it. `serve` binds a server on loopback with two I/O threads and eight workers, applies any frame
// limits, head admission check and inline check it is given, starts it, and hands ownership to the
// test. The server runs until that pointer is dropped, and each test reads its port back from it.
// `sample_router` supplies a few routes that cover literal and parameterised paths, JSON bodies
// and one inline route. `patient_limits` lets each timeout test make exactly one stage short.
std::unique_ptr<http::HttpServer> serve(http::HttpServer::App app, http::FrameLimits limits = {},
                                        http::HeadCheck admit = {},
                                        http::InlineCheck runs_inline = {}) {
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.io_threads = 2;
    // Eight workers is the count `InlineRequestsAreAnsweredWhileEveryWorkerIsBusy` fills with
    // blocked handlers, and `SlowHandlersDoNotBlockEachOther` needs at least two of them.
    options.worker_threads = 8;
    options.limits = limits;
    auto server =
        http::HttpServer::bind(options, std::move(app), std::move(admit), std::move(runs_inline));
    EXPECT_TRUE(server) << server.error();
    (*server)->start();
    return std::move(*server);
}

// Routes shared by several tests: only GET /items is marked inline, and the rest are dispatched to
// the worker pool.
http::Router sample_router() {
    http::Router r;
    r.add(
        "GET", "/items", [](http::Request&) { return http::Response::json({1, 2}); },
        http::Dispatch::Inline);
    // A literal path beside the `{id}` pattern: the routing table expects DELETE /items/done to
    // answer "done" rather than fail to parse "done" as an id.
    r.add("DELETE", "/items/done",
          [](http::Request&) { return http::Response::text(200, "done"); });
    r.add("DELETE", "/items/{id}", [](http::Request& req) {
        // `path_u64` turns anything but an unsigned decimal into a 400. For example, "abc" gives
        // "Invalid URL: Cannot parse `abc` to a `u64`", and "-1" is refused the same way.
        auto id = http::path_u64(req, "id");
        if (!id) return id.error();
        return http::Response::text(200, "deleted " + std::to_string(*id));
    });
    r.add("POST", "/echo", [](http::Request& req) {
        // `decode_body` reports three separate failures: a missing or non-JSON content type is
        // 415, broken JSON is 400 and a wrong shape is 422. Fields other than `name` are ignored,
        // so `extra` passes.
        auto name = http::decode_body(req, [](const nlohmann::json& j) {
            return jd::string_field(jd::object(j, "Echo"), "name");
        });
        if (!name) return name.error();
        return http::Response::json({{"name", *name}}, 201);
    });
    return r;
}

// Each case gives the expected status and the start of the expected body. The content type is sent
// only when it is non-empty, so the fourth-to-last-but-two case checks a request with no
// Content-Type at all.
TEST(HttpFrame, RoutingAndRejections) {
    auto router = std::make_shared<http::Router>(sample_router());
    auto server = serve([router](http::Request& r) { return router->dispatch(r); });
    uint16_t port = server->port();
    const std::string json = "application/json";
    struct Case {
        std::string method, target, body, content_type;
        unsigned status;
        std::string body_prefix;
    } cases[] = {
        {"GET", "/items", "", "", 200, "[1,2]"},
        {"GET", "/nothing", "", "", 404, ""},
        {"POST", "/items", "", "", 405, ""},
        {"DELETE", "/items/done", "", "", 200, "done"},
        {"DELETE", "/items/42", "", "", 200, "deleted 42"},
        {"DELETE", "/items/abc", "", "", 400, "Invalid URL: Cannot parse `abc` to a `u64`"},
        {"DELETE", "/items/-1", "", "", 400, "Invalid URL"},
        {"POST", "/echo", R"({"name":"x","extra":1})", json, 201, R"({"name":"x"})"},
        {"POST", "/echo", R"({"name":"x"})", "application/vnd.thing+json; charset=utf-8", 201,
         R"({"name":"x"})"},
        {"POST", "/echo", R"({"name":"x"})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/echo", R"({"name":"x"})", "", 415, "Expected"},
        {"POST", "/echo", R"({"name":)", json, 400, "Failed to parse the request body as JSON"},
        {"POST", "/echo", R"({"nom":"x"})", json, 422,
         "Failed to deserialize the JSON body into the target type: missing field `name`"},
        {"POST", "/echo", R"({"name":5})", json, 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, "
         "expected a string"},
    };
    for (const auto& c : cases) {
        test::HeaderList headers;
        if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
        auto res = http_request(port, c.method, c.target, c.body, headers);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body;
        // `rfind(prefix, 0) == 0` is a starts-with test. An empty prefix always matches, so for
        // those cases only the status is checked here.
        EXPECT_EQ(res.body.rfind(c.body_prefix, 0), 0u) << res.body;
        // An unknown path gets an empty body, while refusals other than 405 carry a plain-text
        // reason with a UTF-8 content type.
        if (c.status == 404) {
            EXPECT_EQ(res.body, "");
        } else if (c.status >= 400 && c.status != 405) {
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // The path exists but only for DELETE, so the answer is 405 with an Allow header listing the
    // one method registered there.
    auto not_allowed = http_request(port, "POST", "/items/done");
    EXPECT_EQ(not_allowed.status, 405u);
    EXPECT_EQ(not_allowed.header("allow"), "DELETE");
}

// Inline marking belongs to a method and path pair, not to a path, and an unknown route never runs
// inline.
TEST(HttpFrame, OnlyRoutesMarkedInlineRunInline) {
    http::Router r = sample_router();
    EXPECT_TRUE(r.runs_inline("GET", "/items"));
    EXPECT_FALSE(r.runs_inline("POST", "/items"));         // another method of that path
    EXPECT_FALSE(r.runs_inline("DELETE", "/items/done"));  // a route left on the pool
    EXPECT_FALSE(r.runs_inline("GET", "/nothing"));
}

TEST(HttpFrame, BodiesOverTwoMebibytesAreRefused) {
    auto router = std::make_shared<http::Router>(sample_router());
    auto server = serve([router](http::Request& r) { return router->dispatch(r); });
    // The JSON wrapper adds 11 bytes, so this body is `kBodyLimit + 11` bytes and over the limit.
    // The `fits` body is `kBodyLimit - 9` bytes and gets through to the handler's 201.
    std::string big = R"({"name":")" + std::string(http::kBodyLimit, 'a') + R"("})";
    auto res =
        http_request(server->port(), "POST", "/echo", big, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 413u);
    std::string fits = R"({"name":")" + std::string(http::kBodyLimit - 20, 'a') + R"("})";
    EXPECT_EQ(
        http_request(server->port(), "POST", "/echo", fits, {{"Content-Type", "application/json"}})
            .status,
        201u);
}

TEST(HttpFrame, KeepAliveServesSeveralRequestsOnOneConnection) {
    auto router = std::make_shared<http::Router>(sample_router());
    auto server = serve([router](http::Request& r) { return router->dispatch(r); });
    // One connection is reused for every request: a close after any answer, including the 404,
    // would make the next receive fail.
    HttpConnection conn(server->port());
    for (int i = 0; i < 3; ++i) {
        conn.send("GET", "/items");
        auto res = conn.receive();
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.body, "[1,2]");
    }
    conn.send("GET", "/nothing");
    EXPECT_EQ(conn.receive().status, 404u);
}

TEST(HttpFrame, SlowHandlersDoNotBlockEachOther) {
    // Two requests must be inside the handler at the same time for either to finish.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    // Each handler bumps `inside` and waits for a second one. With a single worker the first would
    // wait out the ten seconds and answer "alone".
    auto server = serve([&](http::Request&) {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        // `wait_for` releases the lock while it waits, which lets the other request's handler
        // enter and increment `inside`.
        bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; });
        return http::Response::text(200, both ? "together" : "alone");
    });
    std::string a, b;
    std::thread t1([&] { a = http_request(server->port(), "GET", "/x").body; });
    std::thread t2([&] { b = http_request(server->port(), "GET", "/y").body; });
    t1.join();
    t2.join();
    EXPECT_EQ(a, "together");
    EXPECT_EQ(b, "together");
}

TEST(HttpFrame, EventStreamsDeliverFramesKeepAlivesAndNoticeDisconnects) {
    std::shared_ptr<http::EventStream> stream;
    std::mutex m;
    // The handler pushes one frame before returning the stream, and it publishes the stream under
    // the mutex because the test thread reads it later from outside the server.
    auto server = serve([&](http::Request&) {
        http::EventStream::Options options;
        // A 100 ms keep-alive makes the lone ":" comment arrive quickly once no frame is queued.
        options.keep_alive = std::chrono::milliseconds(100);
        auto s = std::make_shared<http::EventStream>(options);
        {
            std::lock_guard lock(m);
            stream = s;
        }
        s->push(http::sse::data_frame(R"({"n":1})"));
        return http::Response::sse(s);
    });
    {
        HttpConnection conn(server->port());
        conn.send("GET", "/events");
        auto head = conn.receive_head();
        EXPECT_EQ(head.status, 200u);
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
        EXPECT_EQ(conn.next_event(), R"(data: {"n":1})");
        EXPECT_EQ(conn.next_event(), ":");  // keep-alive after a quiet interval
        std::shared_ptr<http::EventStream> s;
        {
            std::lock_guard lock(m);
            s = stream;
        }
        EXPECT_TRUE(s->push(http::sse::data_frame("two\nlines")));
        // `data_frame` splits a multi-line payload into one `data:` line per line, so the client
        // rejoins "two\nlines" from two fields.
        EXPECT_EQ(conn.next_event(), "data: two\ndata: lines");
    }
    // The client has gone: producers learn it within a bounded wait.
    std::shared_ptr<http::EventStream> s;
    {
        std::lock_guard lock(m);
        s = stream;
    }
    // The connection closed when its block ended. The loop polls for up to 100 × 20 ms = 2 s
    // before requiring that the stream has noticed.
    for (int i = 0; i < 100 && !s->client_gone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(s->client_gone());
    // After the client is gone, a push reports failure instead of queueing, even for a raw frame
    // string.
    EXPECT_FALSE(s->push("data: late\n\n"));
}

// Finished before the handler returns, so the whole stream is known up front. It goes out with a
// Content-Length equal to the body, and the connection serves a second request.
TEST(HttpFrame, AStreamAlreadyFinishedGoesOutAsOneBodyOnAKeptConnection) {
    auto server = serve([](http::Request&) {
        auto s = std::make_shared<http::EventStream>();
        s->push(http::sse::data_frame("a"));
        s->push(http::sse::data_frame("b"));
        s->finish();
        return http::Response::sse(s);
    });
    HttpConnection conn(server->port());
    for (int i = 0; i < 2; ++i) {
        conn.send("GET", "/run");
        auto res = conn.receive();
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.header("content-type"), "text/event-stream");
        EXPECT_EQ(res.header("content-length"), std::to_string(res.body.size()));
        EXPECT_EQ(res.body, "data: a\n\ndata: b\n\n");
    }
}

TEST(HttpFrame, AStreamFinishedLaterEndsItsChunkedResponse) {
    // The rest of the stream comes only once the client has read its first frame, so the
    // answer has surely started as a chunked stream.
    auto first_read = std::make_shared<std::promise<void>>();
    auto server = serve([first_read](http::Request&) {
        auto s = std::make_shared<http::EventStream>();
        s->push(http::sse::data_frame("a"));
        // The thread owns a reference to the stream and the moved future, so it can push after the
        // handler returns. It waits at most 30 s if the test never signals.
        std::thread([s, read = first_read->get_future()]() mutable {
            read.wait_for(std::chrono::seconds(30));
            s->push(http::sse::data_frame("b"));
            s->finish();
        }).detach();
        return http::Response::sse(s);
    });
    HttpConnection conn(server->port());
    conn.send("GET", "/run");
    auto head = conn.receive_head();
    EXPECT_EQ(head.header("transfer-encoding"), "chunked");
    EXPECT_EQ(conn.next_event(), "data: a");
    first_read->set_value();
    EXPECT_EQ(conn.next_event(), "data: b");
    // `finish` ends the chunked body: no further event arrives and the connection reports the end
    // of the stream.
    EXPECT_EQ(conn.next_event(), std::nullopt);
    EXPECT_TRUE(conn.stream_ended());
}

TEST(HttpFrame, InlineRequestsAreAnsweredWhileEveryWorkerIsBusy) {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    // The fourth argument is the inline check. It runs on the request head and lets /fast be
    // answered without a worker, while /slow handlers block until `release` is set.
    auto server = serve(
        [&](http::Request& r) {
            if (r.path == "/fast") return http::Response::text(200, "fast");
            std::unique_lock lock(m);
            ++inside;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            return http::Response::text(200, "slow");
        },
        {}, {}, [](const http::Request& head) { return head.path == "/fast"; });
    std::vector<std::thread> slow;
    for (int i = 0; i < 8; ++i)  // as many as the pool has workers
        slow.emplace_back([&] { http_request(server->port(), "GET", "/slow"); });
    {
        std::unique_lock lock(m);
        // The fast request is sent only after all eight slow handlers are inside. That way every
        // worker is surely occupied when /fast arrives.
        cv.wait(lock, [&] { return inside == 8; });
    }
    auto fast = http_request(server->port(), "GET", "/fast");
    {
        std::lock_guard lock(m);
        // `release` is set under the lock so no waiting handler can miss it between its predicate
        // check and its sleep.
        release = true;
    }
    cv.notify_all();
    for (auto& t : slow) t.join();
    EXPECT_EQ(fast.status, 200u);
    EXPECT_EQ(fast.body, "fast");
}

// Limits where only the one under test is short: a close then proves that one works.
http::FrameLimits patient_limits() {
    http::FrameLimits limits;
    limits.header_timeout = limits.body_timeout = limits.idle_timeout = limits.write_timeout =
        std::chrono::seconds(60);
    return limits;
}

TEST(HttpFrameLimits, StalledClientsAreClosedByTheTimeoutOfTheirStage) {
    constexpr auto kShort = std::chrono::milliseconds(300);
    struct Case {
        const char* name;
        std::chrono::milliseconds http::FrameLimits::* timeout;
        std::string sent;
        std::string answer_prefix;  // what arrives before the close
    } cases[] = {
        {"nothing sent", &http::FrameLimits::header_timeout, "", ""},
        {"half-sent head", &http::FrameLimits::header_timeout,
         "GET /items HTTP/1.1\r\nHost: localhost\r\n", ""},
        {"half-sent body", &http::FrameLimits::body_timeout,
         "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
         "application/json\r\nContent-Length: 20\r\n\r\n{\"na",
         ""},
        {"idle after a request", &http::FrameLimits::idle_timeout,
         "GET /items HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200"},
    };
    auto router = std::make_shared<http::Router>(sample_router());
    for (const auto& c : cases) {
        auto limits = patient_limits();
        limits.*c.timeout = kShort;
        // Each case gets its own server so that a shortened limit cannot affect the next case.
        auto server = serve([router](http::Request& r) { return router->dispatch(r); }, limits);
        HttpConnection conn(server->port());
        conn.send_raw(c.sent);
        // The 30 s bound keeps a server that never closes from hanging the test. `stream_ended`
        // then shows whether the close really happened.
        std::string received = conn.read_until_closed(std::chrono::seconds(30));
        EXPECT_TRUE(conn.stream_ended()) << c.name << ": still open";
        EXPECT_EQ(received.rfind(c.answer_prefix, 0), 0u) << c.name << ": " << received;
        // The stalled stages end with a silent close and no error response, while the idle case
        // first receives the full 200 answer to its request.
        if (c.answer_prefix.empty()) {
            EXPECT_EQ(received, "") << c.name;
        }
    }
}

TEST(HttpFrameLimits, ConnectionsBeyondTheCapAreRefusedWhileOpenOnesKeepWorking) {
    auto limits = patient_limits();
    // With a cap of two, `a` and `b` use the only two slots, and `a` is held by pointer so it can
    // be closed partway through the test.
    limits.max_connections = 2;
    auto router = std::make_shared<http::Router>(sample_router());
    auto server = serve([router](http::Request& r) { return router->dispatch(r); }, limits);
    auto a = std::make_unique<HttpConnection>(server->port());
    HttpConnection b(server->port());
    for (HttpConnection* conn : {a.get(), &b}) {
        conn->send("GET", "/items");
        ASSERT_EQ(conn->receive().status, 200u);
    }
    HttpConnection extra(server->port());
    // The third connection is answered with 503 and closed without sending any request, and the
    // next loop shows the two open connections still being served.
    std::string refused = extra.read_until_closed();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_TRUE(extra.stream_ended());
    for (HttpConnection* conn : {a.get(), &b}) {
        conn->send("GET", "/items");
        EXPECT_EQ(conn->receive().status, 200u);
    }
    // A closed connection frees its slot once the server notices.
    a.reset();
    bool served = false;
    // Freeing a slot is not immediate. The loop retries for up to 200 × 50 ms = 10 s until a new
    // connection gets a 200.
    for (int i = 0; i < 200 && !served; ++i) {
        HttpConnection next(server->port());
        next.send("GET", "/items");
        served = next.receive_head().status == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
}

TEST(HttpFrameLimits, AStreamWhoseClientStopsReadingIsDropped) {
    auto limits = patient_limits();
    limits.write_timeout = std::chrono::milliseconds(300);
    // The promise hands the stream the handler created to the test thread. It is set once, since
    // only one request reaches this server.
    std::promise<std::shared_ptr<http::EventStream>> opened;
    auto server = serve(
        [&](http::Request&) {
            auto s = std::make_shared<http::EventStream>();
            opened.set_value(s);
            return http::Response::sse(s);
        },
        limits);
    HttpConnection conn(server->port());
    conn.send("GET", "/events");
    ASSERT_EQ(conn.receive_head().status, 200u);
    auto stream = opened.get_future().get();
    // The client reads nothing more: once the socket buffers are full a write stalls,
    // the connection is dropped and pushes start failing.
    const std::string frame = http::sse::data_frame(std::string(64 * 1024, 'x'));
    int pushed = 0;
    while (pushed < 8000 && stream->push(frame)) ++pushed;
    EXPECT_LT(pushed, 8000);
    EXPECT_TRUE(stream->client_gone());
}

TEST(HttpFrameLimits, AResponseTheClientDoesNotReadFreesItsSlotAfterTheWriteTimeout) {
    auto limits = patient_limits();
    limits.write_timeout = std::chrono::milliseconds(300);
    // A single slot means the stuck 64 MiB response blocks every other connection until the write
    // timeout drops it.
    limits.max_connections = 1;
    auto server = serve(
        [](http::Request& r) {
            return http::Response::text(
                200, r.path == "/big" ? std::string(64 * 1024 * 1024, 'x') : "small");
        },
        limits);
    HttpConnection stuck(server->port());
    // The client never reads the large body, so the server's write stalls once the socket buffers
    // are full.
    stuck.send("GET", "/big");  // and never read
    // Only once the stalled write is given up does the single slot serve anyone else.
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {
        HttpConnection next(server->port());
        next.send("GET", "/small");
        served = next.receive_head().status == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
}

TEST(HttpFrameLimits, ARefusedHeadNeverGetsContinueAndItsBodyIsNotRead) {
    std::atomic<int> handled{0};
    auto server = serve(
        [&](http::Request&) {
            ++handled;
            return http::Response::empty(204);
        },
        patient_limits(),
        [](const http::Request& head) -> std::optional<http::Response> {
            if (head.header("X-Let-In")) return std::nullopt;
            return http::Response::text(401, "no");
        });
    // The declared length is sixteen times the body limit and the body is never sent, so every
    // refused case must be answered from the head alone.
    const std::string oversized = std::to_string(16 * http::kBodyLimit);
    struct Case {
        std::string head;
        std::string answer_prefix;
        // Only the last case is admitted with a two-byte body, so `handled` must end at exactly 1.
        bool continues;  // admitted with a small body: served as usual
    } cases[] = {
        {"POST /x HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
             oversized + "\r\n\r\n",
         "HTTP/1.1 401", false},
        {"POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + oversized + "\r\n\r\n",
         "HTTP/1.1 401", false},
        {"POST /x HTTP/1.1\r\nHost: localhost\r\nX-Let-In: 1\r\nExpect: "
         "100-continue\r\nContent-Length: " +
             oversized + "\r\n\r\n",
         "HTTP/1.1 413", false},
        {"POST /x HTTP/1.1\r\nHost: localhost\r\nX-Let-In: 1\r\nExpect: "
         "100-continue\r\nContent-Length: 2\r\n\r\n",
         "", true},
    };
    for (const auto& c : cases) {
        HttpConnection conn(server->port());
        conn.send_raw(c.head);
        if (c.continues) {
            conn.send_raw("{}");
            auto res = conn.receive();
            EXPECT_EQ(res.status, 204u);
            continue;
        }
        // A refused head ends the connection: reading until close returns the whole refusal, which
        // must begin with the right status and contain no 100 Continue.
        std::string received = conn.read_until_closed();
        EXPECT_EQ(received.rfind(c.answer_prefix, 0), 0u) << received;
        EXPECT_EQ(received.find("100 Continue"), std::string::npos) << received;
    }
    EXPECT_EQ(handled.load(), 1);
}

TEST(HttpFrameLimits, HeadsUpTo32KiBAreReadAndLongerOnesGet431WithTheReason) {
    // Answers with the length of the Cookie header it was given.
    auto server = serve([](http::Request& r) {
        return http::Response::text(200, std::to_string(r.header("Cookie").value_or("").size()));
    });
    // The default head limit is read from `FrameLimits`, and the assertion pins it at 32 KiB so
    // the expected message text below stays correct.
    const size_t limit = http::FrameLimits{}.max_head_bytes;
    ASSERT_EQ(limit, 32u * 1024);
    // A head of exactly `total` bytes whose Cookie fills what the other lines leave.
    auto head_of_size = [](size_t total, const std::string& target = "/page") {
        std::string start = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nCookie: ";
        std::string end = "\r\n\r\n";
        return start + std::string(total - start.size() - end.size(), 'c') + end;
    };
    struct Case {
        std::string name, head;
        unsigned status;
    } cases[] = {
        {"past the old 8 KiB", head_of_size(12 * 1024), 200},
        {"exactly the limit", head_of_size(limit), 200},
        {"one byte over", head_of_size(limit + 1), 431},
        {"a long request line", head_of_size(limit + 100, "/" + std::string(limit, 'p')), 431},
        {"far over", head_of_size(256 * 1024), 431},
    };
    for (const auto& c : cases) {
        HttpConnection conn(server->port());
        conn.send_raw(c.head);
        auto res = conn.receive();
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status == 200) {
            // The expected cookie length is the bytes after "Cookie: " minus that 8-byte prefix
            // and the 4-byte end. For the 12 KiB head that is 12288 − 37 − 12 = 12239.
            EXPECT_EQ(res.body, std::to_string(c.head.size() - c.head.find("Cookie: ") - 12))
                << c.name;
        } else {
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_NE(res.body.find(
                          "Request Header Fields Too Large: the request head is over 32768 bytes"),
                      std::string::npos)
                << c.name << ": " << res.body;
            // The 431 reason text also names cookies, so the check is on that word as well as on
            // the size message.
            EXPECT_NE(res.body.find("cookies"), std::string::npos) << c.name;
        }
    }
}

TEST(HttpFrame, BindingAPortInUseFails) {
    auto first = serve([](http::Request&) { return http::Response::empty(204); });
    http::ServerOptions options;
    options.address = "127.0.0.1";
    // The second bind asks for the first server's port, so binding fails and the error carries the
    // system's "Address already in use" text.
    options.port = first->port();
    auto second =
        http::HttpServer::bind(options, [](http::Request&) { return http::Response::empty(204); });
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("Address already in use"), std::string::npos) << second.error();
}

}  // namespace
}  // namespace ekke
