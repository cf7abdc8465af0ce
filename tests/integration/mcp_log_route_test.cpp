/*
 * Checks the HTTP route that serves the MCP call log. Three tool calls are recorded straight into
 * the service's log, then fetched whole and polled with since_id. Ids count from 0, since_id
 * returns only entries with a greater id, and a since_id that is not a non-negative integer is
 * refused with 400.
 */
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

TEST(McpLogRoute, PollsEntriesNewerThanTheLastSeen) {
    test::TestService svc;
    uint16_t port = svc.port();
    EXPECT_EQ(test::http_request(port, "GET", "/api/mcp-logs").body, "[]");
    for (const char* tool : {"locate", "enqueue", "get_next_task"})
        svc.state().mcp_log.record(tool, nlohmann::json::object(),
                                   std::string("answer of ") + tool);

    auto all = test::http_request(port, "GET", "/api/mcp-logs");
    EXPECT_EQ(all.header("content-type"), "application/json");
    auto entries = all.json();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2]["id"], 2);
    // The body's first entry starts right after the opening bracket, with id 0 and then
    // timestamp_ms as its first keys.
    EXPECT_EQ(all.body.find(R"({"id":0,"timestamp_ms":)"), 1u);

    auto newer = test::http_request(port, "GET", "/api/mcp-logs?since_id=0").json();
    ASSERT_EQ(newer.size(), 2u);
    EXPECT_EQ(newer[0]["tool_name"], "enqueue");
    EXPECT_EQ(test::http_request(port, "GET", "/api/mcp-logs?since_id=2").body, "[]");
    // Letters, a negative value, an empty value and a fraction are all refused in the same way.
    for (const char* bad : {"abc", "-1", "", "1.5"}) {
        auto res = test::http_request(port, "GET", std::string("/api/mcp-logs?since_id=") + bad);
        EXPECT_EQ(res.status, 400u) << bad;
        EXPECT_EQ(res.body.rfind("Failed to deserialize query string", 0), 0u);
    }
}

}  // namespace
}  // namespace ekke
