#include <gtest/gtest.h>

#include <string>

#include "http/extract.hpp"
#include "http/request_parse.hpp"

namespace ekke::http {
namespace {

const PeerAddress kPeer{"192.168.1.20", 5000};

TEST(HttpRequestParse, CompleteRequestBecomesTheRecord) {
    auto parsed = parse_request(
        "POST /api/queue/7/complete?x=1&y=%20 HTTP/1.1\r\nHost: localhost\r\nX-Two: a\r\nx-two: b\r\n"
        "Content-Length: 5\r\n\r\nhello",
        kPeer);
    ASSERT_TRUE(parsed);
    const Request& r = parsed->request;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/queue/7/complete");
    EXPECT_EQ(r.query, "x=1&y=%20");
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("x-two"), "a");
    EXPECT_EQ(r.peer.ip, "192.168.1.20");
    EXPECT_TRUE(parsed->keep_alive);
    EXPECT_EQ(parsed->version, 11u);
}

TEST(HttpRequestParse, ChunkedBodyAndHttp10) {
    auto chunked = parse_request(
        "PUT /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", kPeer);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->request.body, "abcde");

    auto old = parse_request("GET / HTTP/1.0\r\n\r\n", kPeer);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->version, 10u);
    EXPECT_FALSE(old->keep_alive);
}

TEST(HttpRequestParse, FailuresAreClassified) {
    struct Case {
        std::string bytes;
        ParseFailure expected;
    };
    const std::string too_large =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n";
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: local", ParseFailure::Incomplete},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ParseFailure::Incomplete},
        {"", ParseFailure::Incomplete},
        {too_large, ParseFailure::BodyTooLarge},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", ParseFailure::Malformed},
        {"GET / HTTX/1.1\r\n\r\n", ParseFailure::Malformed},
        {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", ParseFailure::Malformed},
    };
    for (const auto& c : cases) {
        auto parsed = parse_request(c.bytes, kPeer);
        ASSERT_FALSE(parsed) << c.bytes;
        EXPECT_EQ(parsed.error(), c.expected) << c.bytes;
    }
}

}  // namespace
}  // namespace ekke::http
