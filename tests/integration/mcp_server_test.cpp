/*
 * Checks the MCP endpoint over HTTP: the initialize handshake, the tool catalogue and how argument
 * errors are reported. A second test sends an unsupported method, a GET without a session and a
 * POST with a non-loopback Host header, and checks the status and text of each refusal.
 */
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "mcp/catalogue.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

using nlohmann::json;
using test::McpClient;
using test::TestService;

TEST(McpServer, InitializesAndListsToolsOverHttp) {
    TestService svc;
    McpClient client(svc.port());
    json init = client.initialize();
    // initialize gives the client a session id, which later requests carry.
    EXPECT_FALSE(client.session_id().empty());
    EXPECT_EQ(init["serverInfo"], (json{{"name", "EkkE"}, {"version", "0.2.8"}}));
    EXPECT_EQ(init["capabilities"], (json{{"tools", json::object()}}));
    EXPECT_EQ(init["instructions"], std::string(mcp::kInstructions));

    // The catalogue has fourteen tools and lists them in name order.
    json tools = client.request("tools/list")["result"]["tools"];
    std::vector<std::string> names;
    for (const json& t : tools) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "add_knowledge", "complete_task", "enqueue", "get_next_task", "locate",
                         "refresh_source", "save_inference", "save_plan", "search_context",
                         "search_inferences", "search_keywords", "search_knowledge", "search_plans",
                         "spread_search_context"}));

    // Argument errors are protocol errors, not tool results.
    json missing = client.call_error("locate", json::object());
    // -32602 is the JSON-RPC code for invalid params.
    EXPECT_EQ(missing["code"], -32602);
    EXPECT_EQ(missing["message"], "failed to deserialize parameters: missing field `query`");
    // Tool names are matched case-sensitively.
    EXPECT_EQ(client.call_error("Locate", {{"query", "x"}})["message"], "tool not found");
    EXPECT_TRUE(svc.state().mcp_log.since(std::nullopt).empty()) << "refused calls are not logged";
}

TEST(McpServer, EveryMethodOnTheEndpointReachesTheTransport) {
    TestService svc;
    auto put =
        test::http_request(svc.port(), "PUT", "/mcp", "{}", {{"Content-Type", "application/json"}});
    // PUT is refused, and the Allow header lists the methods the endpoint serves.
    EXPECT_EQ(put.status, 405u);
    EXPECT_EQ(put.header("allow"), "GET, POST, DELETE");
    EXPECT_EQ(put.body, "Method Not Allowed");

    auto get = test::http_request(svc.port(), "GET", "/mcp", "", {{"Accept", "text/event-stream"}});
    // A GET for the event stream needs a session id, and none was sent.
    EXPECT_EQ(get.status, 400u);
    EXPECT_EQ(get.body, "Bad Request: Session ID is required");

    // Only loopback host names are served here, even to a loopback peer.
    auto lan = test::http_request(svc.port(), "POST", "/mcp", "{}",
                                  {{"Host", "192.168.1.20:47821"},
                                   {"Accept", "application/json, text/event-stream"},
                                   {"Content-Type", "application/json"}});
    // The Host header alone decides, since the request comes from the local test client.
    EXPECT_EQ(lan.status, 403u);
    EXPECT_EQ(lan.body, "Forbidden: Host header is not allowed");
}

}  // namespace
}  // namespace ekke
