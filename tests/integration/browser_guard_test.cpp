// Web pages and rebound DNS names against the whole service: refused requests change
// nothing, pages served from localhost and non-browser callers are served.
#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "mcp_client.hpp"
#include "temp_dir.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

// Fixture that starts a service set up by test::one_active_project, with embeddings pointed at the
// fake Ollama. It then seeds one graph node and one queue task, so every refused request below has
// something it could wrongly clear, complete or delete.
struct BrowserGuard : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    void SetUp() override {
        svc = std::make_unique<test::TestService>(
            test::one_active_project,
            [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); });
        port = svc->port();
        // ASSERT in SetUp stops the test if seeding failed. Task 1, which several cases target,
        // exists only because this POST returned 201.
        ASSERT_EQ(
            http_json(port, "POST", "/api/vector-db/add-node", {{"context", "keep me"}}).status,
            201u);
        ASSERT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "keep me too"}}).status, 201u);
    }
    // Both snapshots are raw response bodies, compared byte for byte. The queue one passes
    // include_done=true, so a task wrongly completed would still be listed with a changed status.
    std::string graph() { return http_request(port, "GET", "/api/vector-db/get-nodes").body; }
    std::string queue() { return http_request(port, "GET", "/api/queue?include_done=true").body; }
};

TEST_F(BrowserGuard, CrossSiteAndReboundRequestsAreRefusedAndChangeNothing) {
    // The optional is dereferenced without a check, so the service must already hold a pairing
    // token. The token authorizes some cases and is looked for in every refused body.
    const std::string token = *svc->state().pairing_token;
    const std::string graph_before = graph(), queue_before = queue();
    // A non-empty graph keeps the check meaningful: on an empty graph a clear-all that got through
    // would leave the body unchanged.
    ASSERT_NE(graph_before, "[]");
    const std::string local = "127.0.0.1:" + std::to_string(port);
    // A page on a DNS name rebound to 127.0.0.1: its Origin equals its Host.
    const std::string rebound = "evil.example:" + std::to_string(port),
                      rebound_page = "http://" + rebound;
    // origin nullopt sends no Origin header. The expected statuses follow these patterns. A
    // foreign Origin gets 403 even with the token. No Origin and a foreign Host without the token
    // gets 401. With the token, a foreign Host gets 403 on /api/pairing. /mcp with a foreign Host
    // and no token gets 403. A rebound page (Origin equal to Host) gets 401, but 403 once its
    // Origin and Host differ, as in other.example, or a missing port versus ":port".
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
        {"POST", "/api/vector-db/clear-all", std::nullopt, "evil.example:" + std::to_string(port),
         false, 401},
        {"POST", "/api/queue/1/complete", std::nullopt, "evil.example", false, 401},
        {"GET", "/api/pairing", std::nullopt, "evil.example", false, 401},
        {"GET", "/api/pairing", std::nullopt, "evil.example", true, 403},
        {"POST", "/mcp", std::nullopt, "evil.example", false, 403},
        {"POST", "/mcp", "https://evil.example", local, false, 403},
        {"POST", "/api/vector-db/clear-all", rebound_page, rebound, false, 401},
        {"POST", "/api/queue/1/complete", rebound_page, rebound, false, 401},
        {"GET", "/api/pairing", rebound_page, rebound, false, 401},
        {"POST", "/mcp", rebound_page, rebound, false, 403},
        {"POST", "/api/vector-db/clear-all", rebound_page, "other.example:" + std::to_string(port),
         true, 403},
        {"POST", "/api/vector-db/clear-all", "http://evil.example", rebound, true, 403},
    };
    for (const auto& c : cases) {
        // text/plain with a body of "{}" imitates a cross-site form-style request, which a browser
        // may send without a CORS preflight.
        test::HeaderList headers = {{"Host", c.host}, {"Content-Type", "text/plain"}};
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        if (c.with_token) headers.emplace_back("Authorization", "Bearer " + token);
        auto res = http_request(port, c.method, c.target, "{}", headers);
        EXPECT_EQ(res.status, c.status)
            << c.method << " " << c.target << " " << c.origin.value_or("-") << " " << c.host;
        // No refusal may echo the pairing token, whichever rule refused it.
        EXPECT_EQ(res.body.find(token), std::string::npos);
        EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }
    // Checked only after every case has run, so any single request that changed state shows up
    // here.
    EXPECT_EQ(graph(), graph_before);
    EXPECT_EQ(queue(), queue_before);
    // Reads the project's queue file directly, so the task is checked on disk as well as in the
    // in-memory view the API reports.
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
        {"http://evil.example:47821", "evil.example:47821", true},
        {"http://10.200.1.1:47821", "10.200.1.1:47821", true},
    };
    for (const auto& c : cases) {
        test::HeaderList headers = {{"Host", c.host}};
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        if (c.with_token) headers.emplace_back("Authorization", "Bearer " + token);
        EXPECT_EQ(http_request(port, "GET", "/api/queue", "", headers).status, 200u)
            << c.origin.value_or("-") << " " << c.host;
    }
    // A page from localhost may change things too.
    auto done = http_request(port, "POST", "/api/queue/1/complete", "",
                             {{"Origin", "http://localhost:5173"}, {"Host", "localhost:47821"}});
    EXPECT_EQ(done.status, 204u);
    // /api/pairing gives out the token when asked with a localhost Host and no Origin. The same
    // request with Host evil.example got 401 in the refusal test.
    auto pairing = http_request(port, "GET", "/api/pairing", "", {{"Host", "localhost:47821"}});
    EXPECT_EQ(pairing.status, 200u);
    EXPECT_EQ(pairing.json()["token"], token);
}

// For each host, a call without the token gets 403 with the exact Host-rule body. The same call
// with the token opens a full MCP session: initialize, then the initialized notification (202),
// then tools/list with 14 tools. Finally, a call without the token is refused even though it
// carries the session id.
TEST_F(BrowserGuard, TheHostRuleOfMcpKeepsOutOnlyCallersWithoutTheToken) {
    const std::string token = *svc->state().pairing_token;
    const json initialize = {{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "initialize"},
                             {"params",
                              {{"protocolVersion", "2025-03-26"},
                               {"capabilities", json::object()},
                               {"clientInfo", {{"name", "remote-agent"}, {"version", "1"}}}}}};
    // Accept names both JSON and event-stream replies. Mcp-Session-Id is added only when a session
    // is given, so initialize goes out without one.
    auto post = [&](const std::string& host, bool with_token, const json& body,
                    const std::string& session = "") {
        test::HeaderList headers = {{"Host", host},
                                    {"Content-Type", "application/json"},
                                    {"Accept", "application/json, text/event-stream"}};
        if (with_token) headers.emplace_back("Authorization", "Bearer " + token);
        if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
        return http_request(port, "POST", "/mcp", body.dump(), headers);
    };
    // A private IPv4 with a port, a bare name, and a name with the service's own port: the Host
    // rule refuses all three without the token.
    for (std::string host : {std::string("10.200.1.1:47821"), std::string("evil.example"),
                             "ekke.lan:" + std::to_string(port)}) {
        auto refused = post(host, false, initialize);
        EXPECT_EQ(refused.status, 403u) << host;
        EXPECT_EQ(refused.body, "Forbidden: Host header is not allowed") << host;

        auto opened = post(host, true, initialize);
        ASSERT_EQ(opened.status, 200u) << host << ": " << opened.body;
        auto session = opened.header("mcp-session-id").value_or("");
        ASSERT_FALSE(session.empty()) << host;
        // The initialize reply is read as an event stream; its first message carries the server's
        // name.
        EXPECT_EQ(test::sse_messages(opened.body).at(0)["result"]["serverInfo"]["name"], "EkkE");
        EXPECT_EQ(
            post(host, true, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session)
                .status,
            202u);
        auto listed =
            post(host, true, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, session);
        ASSERT_EQ(listed.status, 200u) << host << ": " << listed.body;
        EXPECT_EQ(test::sse_messages(listed.body).at(0)["result"]["tools"].size(), 14u) << host;
        // The session is no way around the rule: without the token the same call is refused.
        auto again =
            post(host, false, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}}, session);
        EXPECT_EQ(again.status, 403u) << host;
    }
}

TEST_F(BrowserGuard, AReboundCallerWithoutTheTokenGets401BeforeAnyBodyIsRead) {
    // 64 MiB announced, nothing sent.
    const std::string head =
        "POST /api/vector-db/add-node HTTP/1.1\r\nHost: evil.example\r\nContent-Type: "
        "application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: 67108864\r\n\r\n";
    // Sends only the head: 64 MiB is announced with Expect: 100-continue and no body follows. For
    // the test to pass, the server must answer and close before asking for any body.
    test::HttpConnection conn(port);
    conn.send_raw(head);
    std::string received = conn.read_until_closed();
    // rfind at position 0 checks that the reply starts with 401. The next check confirms the
    // server never said 100 Continue.
    EXPECT_EQ(received.rfind("HTTP/1.1 401", 0), 0u) << received;
    EXPECT_EQ(received.find("100 Continue"), std::string::npos) << received;
    EXPECT_NE(received.find("missing or invalid pairing token"), std::string::npos);
}

}  // namespace
}  // namespace ekke
