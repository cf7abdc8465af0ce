/*
 * Exercises HttpClient against fake::HttpServer, a local server whose handler lambda picks each
 * Reply and which records every Request it receives, so each test checks both the answer the
 * client returns and what it actually sent. A call's result is truthy on success, carrying status,
 * body, status_text() and body_text(), and otherwise holds an error() string. The cases cover
 * header building, reason phrases, UTF-8 repair, transport failures that must not reveal the
 * bearer key, the connect timeout, header injection, cancellation through the abort callback, and
 * one client shared by four threads.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_http_server.hpp"
#include "services/http_client.hpp"

namespace ekke::services {
namespace {

using fake::Reply;

// The URL carries both a path and a query, so the server can be checked to have split them into
// /a/b and x=1; the handler echoes the body back, which shows the client sent it unchanged.
TEST(ServicesHttpClient, PostSendsJsonBodyAndHeadersAndReturnsAnswer) {
    fake::HttpServer server(
        [](const fake::Request& r) { return Reply::text(201, "echo:" + r.body); });
    HttpClient client;
    auto res = client.post_json(server.base_url() + "/a/b?x=1", R"({"k":1})",
                                {{"X-Extra", "v"}, bearer_auth("sk-1")});
    // Streaming res.error() into the assertion shows the failure text instead of a bare false.
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 201);
    // status_text() joins the code and its standard phrase, so 201 gives "201 Created".
    EXPECT_EQ(res->status_text(), "201 Created");
    EXPECT_EQ(res->body, R"(echo:{"k":1})");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/a/b");
    EXPECT_EQ(reqs[0].query, "x=1");
    // Headers are looked up here by lowercase name; bearer_auth("sk-1") must arrive as the value
    // "Bearer sk-1".
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("x-extra"), "v");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-1");
    // No Expect header may be sent, so the body goes out at once rather than after a 100-continue
    // reply.
    EXPECT_FALSE(reqs[0].header("expect"));
}

// Each case pairs a reply with the status line the client should report, covering both how the
// standard phrase is chosen and the fallback.
TEST(ServicesHttpClient, StatusLineReasonAndBodyText) {
    struct Case {
        Reply reply;
        std::string status_text;
    };
    std::vector<Case> cases = {
        {Reply::text(404, "nope"), "404 Not Found"},
        {Reply::text(429, "slow"), "429 Too Many Requests"},
        // The standard phrase wins over what the server says...
        {[] {
             auto r = Reply::text(401, "x");
             r.reason = "Go Away";
             return r;
         }(),
         "401 Unauthorized"},
        // ...and the server's phrase fills in for codes without one.
        {[] {
             auto r = Reply::text(599, "x");
             r.reason = "Custom Thing";
             return r;
         }(),
         "599 Custom Thing"},
    };
    HttpClient client;
    for (const auto& c : cases) {
        // A fresh server per case keeps requests().at(0) pointing at that case's single GET; the
        // handler captures c by reference, which outlives the server inside the loop body.
        fake::HttpServer server([&](const fake::Request&) { return c.reply; });
        auto res = client.get(server.base_url() + "/");
        ASSERT_TRUE(res) << res.error();
        // success() is false for every code here (404, 429, 401 and 599) even though the call
        // itself completed.
        EXPECT_FALSE(res->success());
        EXPECT_EQ(res->status_text(), c.status_text);
        EXPECT_EQ(res->body_text(), c.reply.body);
        EXPECT_EQ(server.requests().at(0).method, "GET");
    }
}

TEST(ServicesHttpClient, InvalidUtf8BodyIsReplacedInBodyText) {
    fake::HttpServer server([](const fake::Request&) {
        return Reply::text(500,
                           "a\xff"
                           "b");
    });
    auto res = HttpClient().get(server.base_url() + "/");
    ASSERT_TRUE(res) << res.error();
    // The literal is split so that the \xff escape does not swallow the following b, which would
    // otherwise be read as another hex digit.
    EXPECT_EQ(res->body,
              "a\xff"
              "b");
    // body keeps the raw bytes, while body_text() replaces the invalid byte with U+FFFD, encoded
    // as EF BF BD, between a and b.
    EXPECT_EQ(res->body_text(),
              "a\xEF\xBF\xBD"
              "b");
}

// Four ways to fail before any answer arrives: a port nothing listens on, a server that drops the
// connection, an unsupported scheme and unparseable text. Each must give a non-empty error that
// does not contain the key passed in the headers.
TEST(ServicesHttpClient, TransportFailuresNeverShowTheKey) {
    const std::string key = "sk-secret-123";
    fake::HttpServer dropping([](const fake::Request&) { return Reply::drop(); });
    for (const std::string& url : {fake::closed_port_url() + "/x", dropping.base_url() + "/x",
                                   std::string("ftp://127.0.0.1/x"), std::string("not a url")}) {
        auto res = HttpClient().post_json(url, "{}", {bearer_auth(key)});
        ASSERT_FALSE(res) << url;
        EXPECT_FALSE(res.error().empty());
        EXPECT_EQ(res.error().find(key), std::string::npos) << res.error();
    }
}

// A listener whose accept queue is full drops new connection attempts, as a host that
// never answers would: the call ends at the connect timeout, not at the stall timeout.
TEST(ServicesHttpClient, AConnectionThatNeverCompletesEndsAtTheConnectTimeout) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from addr{}, so the kernel picks a free port, which getsockname reads
    // back below.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Connections that are never accepted fill the queue.
    std::vector<int> queued;
    // The sockets are non-blocking so that connect returns at once; its result is ignored because
    // only the queued half-open state matters.
    for (int i = 0; i < 2; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        queued.push_back(c);
    }
    CallTimeouts timeouts;
    // With a 300 ms connect limit against a 120 s stall limit, a pass shows the connect limit
    // ended the call; ending at the stall limit would take minutes.
    timeouts.connect = std::chrono::milliseconds(300);
    timeouts.stall = std::chrono::seconds(120);
    auto res = HttpClient(timeouts).post_json(
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", "{}");
    // The queued sockets are closed only after the call, so the queue stays full for its whole
    // duration.
    for (int c : queued) ::close(c);
    ::close(listener);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("Timeout was reached"), std::string::npos) << res.error();
    // Matching "onnect" accepts both "Connect" and "connect".
    EXPECT_NE(res.error().find("onnect"), std::string::npos) << res.error();
}

// The CR LF in the key would begin a new header line. The client refuses the value before
// connecting, so the server records no request and the error names the header but not its value.
TEST(ServicesHttpClient, HeaderValuesWithLineBreaksAreRefusedWithoutEchoingThem) {
    fake::HttpServer server([](const fake::Request&) { return Reply::text(200, "ok"); });
    auto res = HttpClient().post_json(server.base_url() + "/", "{}",
                                      {bearer_auth("sk-a\r\nX-Injected: 1")});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "invalid value for HTTP header `Authorization`");
    EXPECT_TRUE(server.requests().empty());
}

TEST(ServicesHttpClient, ShouldAbortCancelsAWaitingCall) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The handler blocks for up to 20 s until release is set, so the call can only end early
    // through the abort callback returning true.
    fake::HttpServer server([&](const fake::Request&) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return Reply::text(200, "late");
    });
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        // Cancel only once the server holds the request, so the call is really waiting.
        for (int i = 0; i < 2000 && server.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait is bounded at 2000 × 5 ms = 10 s; cancel is set even if the request never
        // arrived.
        cancel = true;
    });
    // The fourth argument is polled by the client, and a true result ends the call with "request
    // cancelled".
    auto res =
        HttpClient().post_json(server.base_url() + "/", "{}", {}, [&] { return cancel.load(); });
    // The handler is released only after the call has returned, which lets the server thread
    // finish so the server can shut down.
    canceller.join();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "request cancelled");
}

TEST(ServicesHttpClient, ConcurrentCallsEachGetTheirOwnAnswer) {
    // Four client threads each send ten bodies of the form "t-i", all distinct, so any crossed
    // answer shows up as a mismatch; 4 × 10 gives the 40 requests counted at the end.
    fake::HttpServer server([](const fake::Request& r) { return Reply::text(200, r.body); }, 4);
    HttpClient client;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string body = std::to_string(t) + "-" + std::to_string(i);
                auto res = client.post_json(server.base_url() + "/", body);
                if (!res || res->body != body) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(server.requests().size(), 40u);
}

}  // namespace
}  // namespace ekke::services
