// Web pages and rebound DNS names against the whole service: refused requests change
// nothing, pages served from localhost and non-browser callers are served.
#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

struct BrowserGuard : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    void SetUp() override {
        svc = std::make_unique<test::TestService>(
            test::one_active_project,
            [this](ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); });
        port = svc->port();
        ASSERT_EQ(http_json(port, "POST", "/api/vector-db/add-node", {{"context", "keep me"}}).status, 201u);
        ASSERT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "keep me too"}}).status, 201u);
    }
    std::string graph() { return http_request(port, "GET", "/api/vector-db/get-nodes").body; }
    std::string queue() { return http_request(port, "GET", "/api/queue?include_done=true").body; }
};

TEST_F(BrowserGuard, CrossSiteAndReboundRequestsAreRefusedAndChangeNothing) {
    const std::string token = *svc->state().pairing_token;
    const std::string graph_before = graph(), queue_before = queue();
    ASSERT_NE(graph_before, "[]");
    const std::string local = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string method, target;
        std::optional<std::string> origin;
        std::string host;
        bool with_token;
        unsigned status;
    } cases[] = {
        {"POST", "/api/vector-db/clear-all", "https://evil.example", local, false, 403},
        {"POST", "/api/queue/1/complete", "https://evil.example", local, false, 403},
        {"POST", "/api/vector-db/clear-all", "null", local, false, 403},
        {"DELETE", "/api/queue/1", "http://localhost.evil.example:47821", local, false, 403},
        {"POST", "/api/vector-db/clear-all", "https://evil.example", local, true, 403},
        {"POST", "/api/vector-db/clear-all", std::nullopt, "evil.example:" + std::to_string(port), false, 401},
        {"POST", "/api/queue/1/complete", std::nullopt, "evil.example", false, 401},
        {"GET", "/api/pairing", std::nullopt, "evil.example", false, 401},
        {"GET", "/api/pairing", std::nullopt, "evil.example", true, 403},
        {"POST", "/mcp", std::nullopt, "evil.example", false, 403},
        {"POST", "/mcp", "https://evil.example", local, false, 403},
    };
    for (const auto& c : cases) {
        test::HeaderList headers = {{"Host", c.host}, {"Content-Type", "text/plain"}};
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        if (c.with_token) headers.emplace_back("Authorization", "Bearer " + token);
        auto res = http_request(port, c.method, c.target, "{}", headers);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.origin.value_or("-") << " " << c.host;
        EXPECT_EQ(res.body.find(token), std::string::npos);
        EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(graph(), graph_before);
    EXPECT_EQ(queue(), queue_before);
    auto on_disk = test::read_text(svc->root() / "projects/p1/queue.json");
    EXPECT_NE(on_disk.find("keep me too"), std::string::npos);
}

TEST_F(BrowserGuard, LocalPagesAppsAndTokenHoldersAreServed) {
    const std::string token = *svc->state().pairing_token;
    struct Case {
        std::optional<std::string> origin;
        std::string host;
        bool with_token;
    } cases[] = {
        {"http://localhost:5173", "localhost:47821", false},
        {"http://127.0.0.1:47821", "127.0.0.1:47821", false},
        {"app://localhost", "localhost", false},
        {std::nullopt, "[::1]:47821", false},
        {std::nullopt, "evil.example", true},
    };
    for (const auto& c : cases) {
        test::HeaderList headers = {{"Host", c.host}};
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        if (c.with_token) headers.emplace_back("Authorization", "Bearer " + token);
        EXPECT_EQ(http_request(port, "GET", "/api/queue", "", headers).status, 200u) << c.origin.value_or("-") << " " << c.host;
    }
    // A page from localhost may change things too.
    auto done = http_request(port, "POST", "/api/queue/1/complete", "",
                             {{"Origin", "http://localhost:5173"}, {"Host", "localhost:47821"}});
    EXPECT_EQ(done.status, 204u);
    auto pairing = http_request(port, "GET", "/api/pairing", "", {{"Host", "localhost:47821"}});
    EXPECT_EQ(pairing.status, 200u);
    EXPECT_EQ(pairing.json()["token"], token);
}

TEST_F(BrowserGuard, AReboundCallerWithoutTheTokenGets401BeforeAnyBodyIsRead) {
    // 64 MiB announced, nothing sent.
    const std::string head =
        "POST /api/vector-db/add-node HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: 67108864\r\n\r\n";
    test::HttpConnection conn(port);
    conn.send_raw(head);
    std::string received = conn.read_until_closed();
    EXPECT_EQ(received.rfind("HTTP/1.1 401", 0), 0u) << received;
    EXPECT_EQ(received.find("100 Continue"), std::string::npos) << received;
    EXPECT_NE(received.find("missing or invalid pairing token"), std::string::npos);
}

}  // namespace
}  // namespace ekke
