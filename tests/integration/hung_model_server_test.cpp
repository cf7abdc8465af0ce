// A model server that accepts calls and never answers: the calls end after the stall
// timeout or when the client leaves, the cap on agent runs holds meanwhile, and calls
// waiting on it have a bounded capacity of their own, so every other route keeps answering.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/run.hpp"
#include "http_client.hpp"
#include "hung_server.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using fake::eventually;
using fake::HungServer;

const test::HeaderList kJson = {{"Content-Type", "application/json"}};
const std::string kRun = json({{"task", "t"}, {"model", "m"}}).dump();

TEST(HungModelServer, CallsEndAfterTheStallTimeoutAndWorkersComeBack) {
    HungServer hung;
    test::TestService svc({}, [&](app::ServiceConfig& c) {
        c.endpoints = {hung.base_url(), hung.base_url(), hung.base_url()};
        c.limits.outbound.stall = 1s;
    });
    ASSERT_TRUE(eventually([] { return agent::agent_runs_in_progress() == 0; }));

    // REST searches wait on the embedding in a handler worker: each one comes back.
    for (int i = 0; i < 3; ++i) {
        auto res = test::http_json(svc.port(), "POST", "/api/vector-db/search",
                                   {{"query", "q"}, {"k", 1}});
        EXPECT_EQ(res.status, 502u);
        EXPECT_NE(res.body.find("too slow"), std::string::npos) << res.body;
    }

    // An agent run reports both stalled calls and ends its stream.
    test::HttpConnection conn(svc.port());
    conn.send("POST", "/api/agent/run", kRun, kJson);
    ASSERT_EQ(conn.receive_head().status, 200u);
    std::vector<json> events;
    while (auto ev = conn.next_event(60s)) events.push_back(json::parse(ev->substr(ev->find('{'))));
    ASSERT_TRUE(conn.stream_ended());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["type"], "ToolResult");
    EXPECT_TRUE(events[1]["result"].get<std::string>().starts_with("(context unavailable: "))
        << events[1];
    EXPECT_EQ(events[2]["type"], "Error");
    EXPECT_NE(events[2]["message"].get<std::string>().find("too slow"), std::string::npos)
        << events[2];
    EXPECT_TRUE(eventually([] { return agent::agent_runs_in_progress() == 0; }));

    EXPECT_EQ(test::http_request(svc.port(), "GET", "/api/version").status, 200u);
}

TEST(HungModelServer, RunsBeyondTheCapAreRefusedAndALeavingClientFreesItsSlot) {
    HungServer hung;
    test::TestService svc({}, [&](app::ServiceConfig& c) {
        c.endpoints = {hung.base_url(), hung.base_url(), hung.base_url()};
        c.limits.max_agent_runs = 1;  // the stall timeout stays long: only leaving ends the call
    });
    ASSERT_TRUE(eventually([] { return agent::agent_runs_in_progress() == 0; }));

    auto first = std::make_unique<test::HttpConnection>(svc.port());
    first->send("POST", "/api/agent/run", kRun, kJson);
    ASSERT_EQ(first->receive_head().status, 200u);
    ASSERT_TRUE(eventually([&] { return hung.calls_to("/api/embeddings") == 1; }));

    auto refused = test::http_request(svc.port(), "POST", "/api/agent/run", kRun, kJson);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body,
              "too many agent runs in progress (limit 1); try again when one has finished");

    // The client leaves while the embedding hangs: the call is abandoned and the slot freed.
    first.reset();
    ASSERT_TRUE(eventually([] { return agent::agent_runs_in_progress() == 0; }))
        << "the run still waits for the embedding";

    test::HttpConnection again(svc.port());
    again.send("POST", "/api/agent/run", kRun, kJson);
    EXPECT_EQ(again.receive_head().status, 200u);
}

// One tools/call on a connection of its own, waiting as long as the model server holds it.
std::string slow_tool_call(uint16_t port, const std::string& session, const std::string& tool,
                           const json& args) {
    json call = {{"jsonrpc", "2.0"},
                 {"id", 7},
                 {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", args}}}};
    test::HttpConnection conn(port);
    conn.send("POST", "/mcp", call.dump(),
              {{"Accept", "application/json, text/event-stream"},
               {"Content-Type", "application/json"},
               {"Mcp-Session-Id", session}});
    auto messages = test::sse_messages(conn.receive(150s).body);
    if (messages.empty() || !messages[0].contains("result")) return "no tool result";
    return messages[0]["result"]["content"][0].value("text", "");
}

// Callers left waiting on the model server; on leaving scope the server lets go of them
// and they are joined, whatever the test found.
struct WaitingCallers {
    HungServer& hung;
    std::vector<std::thread> threads;
    ~WaitingCallers() {
        hung.release();
        for (auto& t : threads) t.join();
    }
    void start(std::function<void()> call) {
        threads.emplace_back([call = std::move(call)] {
            try {
                call();
            } catch (const std::exception&) {
                // Checked through what the call stored.
            }
        });
    }
};

TEST(HungModelServer, ModelCallsHaveTheirOwnCapacityAndEverythingElseKeepsAnswering) {
    // Eight handlers waiting on the model server, as many as the test pool has workers:
    // on one shared pool they would take every worker. The agent run waits on a thread
    // of its own.
    constexpr size_t kModelCalls = 9;
    const std::string busy =
        "the model server is busy: 9 calls are already waiting on it; try again shortly";
    HungServer hung;
    test::TestService svc(test::one_active_project, [&](app::ServiceConfig& c) {
        c.endpoints = {hung.base_url(), hung.base_url(), hung.base_url()};
        c.limits.max_model_calls =
            kModelCalls;  // the stall timeout stays long: only release ends the calls
    });
    uint16_t port = svc.port();
    {
        vectordb::Node node;
        node.id = 1;
        node.embed = {1, 0, 0};
        node.context = "kept knowledge";
        node.topics = {"knowledge"};
        svc.graph().write()->put(node.id, node);
    }
    ASSERT_EQ(test::http_json(port, "POST", "/api/queue", {{"topic", "queued before"}}).status,
              201u);
    test::McpClient queue_agent(port);
    queue_agent.initialize();

    // Nine requests that wait on the model server: REST, MCP tools and an agent run.
    struct RestCase {
        std::string method, path;
        json body;
        unsigned status;  // once the model server drops the call
    };
    const std::vector<RestCase> rest_calls = {
        {"POST", "/api/vector-db/search", {{"query", "q"}, {"k", 1}}, 502},
        {"POST", "/api/vector-db/add-node", {{"context", "waits for its embedding"}}, 502},
        {"POST", "/api/dashboard/search", {{"query", "q"}}, 502},
        {"GET", "/api/service/ollama-models", nullptr, 200},  // a failed list is an empty one
    };
    struct ToolCase {
        std::string tool;
        json args;
        std::string failure;  // how the call ends once the model server drops it
    };
    const std::vector<ToolCase> tool_calls = {
        {"search_context", {{"query", "q"}}, "Error generating embedding: "},
        {"add_knowledge", {{"text", "waits for its embedding"}}, "Error embedding chunk: "},
        {"search_knowledge", {{"query", "q"}, {"model", "m"}}, "HyDE generation failed: "},
        {"save_plan", {{"title", "t"}, {"content", "c"}}, "Error generating embedding: "},
    };
    std::vector<std::string> sessions;
    for (size_t i = 0; i < tool_calls.size(); ++i) {
        test::McpClient agent(port);
        agent.initialize();
        sessions.push_back(agent.session_id());
    }
    std::vector<test::HttpResult> rest_results(rest_calls.size());
    std::vector<std::string> tool_results(tool_calls.size());
    std::vector<json> run_events;
    WaitingCallers waiting{hung, {}};  // declared last: joined before the results above go
    for (size_t i = 0; i < rest_calls.size(); ++i)
        waiting.start([&, i] {
            test::HttpConnection conn(port);
            const auto& call = rest_calls[i];
            conn.send(call.method, call.path, call.body.is_null() ? "" : call.body.dump(),
                      call.body.is_null() ? test::HeaderList{} : kJson);
            rest_results[i] = conn.receive(150s);
        });
    for (size_t i = 0; i < tool_calls.size(); ++i)
        waiting.start([&, i] {
            tool_results[i] =
                slow_tool_call(port, sessions[i], tool_calls[i].tool, tool_calls[i].args);
        });
    waiting.start([&] {
        test::HttpConnection conn(port);
        conn.send("POST", "/api/agent/run", kRun, kJson);
        if (conn.receive_head(150s).status != 200) return;
        while (auto ev = conn.next_event(150s))
            run_events.push_back(json::parse(ev->substr(ev->find('{'))));
    });
    ASSERT_TRUE(eventually([&] { return hung.held() == kModelCalls; }))
        << "held " << hung.held() << " of " << kModelCalls;

    // Everything that does not wait on a model answers meanwhile.
    auto projects = test::http_request(port, "GET", "/api/projects");
    EXPECT_EQ(projects.status, 200u);
    EXPECT_EQ(projects.json().at(0).value("id", ""), "p1") << projects.body;
    EXPECT_EQ(test::http_request(port, "GET", "/api/projects/active").status, 200u);
    EXPECT_EQ(test::http_json(port, "POST", "/api/queue", {{"topic", "queued meanwhile"}}).body,
              R"({"id":2})");
    auto queue = test::http_request(port, "GET", "/api/queue");
    ASSERT_EQ(queue.status, 200u);
    EXPECT_EQ(queue.json().size(), 2u) << queue.body;
    auto nodes = test::http_request(port, "GET", "/api/vector-db/get-nodes");
    ASSERT_EQ(nodes.status, 200u);
    EXPECT_EQ(nodes.json().at(0).value("context", ""), "kept knowledge");
    auto node = test::http_request(port, "GET", "/api/dashboard/nodes/1");
    EXPECT_EQ(node.status, 200u) << node.body;
    EXPECT_EQ(queue_agent.call_text("get_next_task"), "[TASK:1] queued before");
    EXPECT_EQ(queue_agent.call_text("enqueue", {{"topic", "from an agent"}}),
              "Task queued (id:3): from an agent");
    EXPECT_EQ(queue_agent.call_text("complete_task", {{"task_id", 1}}),
              "Task 1 completed. 2 pending tasks remaining.");

    // One more model call of any kind is refused at once, without reaching the model server.
    const std::vector<std::pair<std::string, std::string>> refused_rest = {
        {"POST", "/api/vector-db/search"},
        {"POST", "/api/vector-db/spread-search"},
        {"POST", "/api/vector-db/add-node"},
        {"POST", "/api/dashboard/search"},
        {"POST", "/api/agent/run"},
        {"GET", "/api/service/models"},
        {"GET", "/api/service/ollama-models"},
    };
    const json any_body = {
        {"query", "q"}, {"k", 1}, {"context", "c"}, {"task", "t"}, {"model", "m"}};
    for (const auto& [method, path] : refused_rest) {
        auto res = method == "GET" ? test::http_request(port, method, path)
                                   : test::http_json(port, method, path, any_body);
        EXPECT_EQ(res.status, 503u) << path;
        EXPECT_EQ(res.body, busy) << path;
    }
    for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
             {"search_context", {{"query", "q"}}},
             {"spread_search_context", {{"query", "q"}}},
             {"locate", {{"query", "q"}}},
             {"search_inferences", {{"query", "q"}}},
             {"search_plans", {{"query", "q"}}},
             {"search_knowledge", {{"query", "q"}, {"model", "m"}}},
             {"add_knowledge", {{"text", "t"}}},
             {"save_inference", {{"topic", "t"}, {"content", "c"}}},
             {"save_plan", {{"title", "t"}, {"content", "c"}}},
         })
        EXPECT_EQ(queue_agent.call_text(tool, args), busy)
            << tool;  // a normal tool result, isError false
    EXPECT_EQ(hung.calls(), kModelCalls) << "a refused call reached the model server";
    EXPECT_EQ(hung.held(), kModelCalls);

    // Once the model server lets go, the waiting calls end with its failure, not as busy.
    hung.release();
    for (auto& t : waiting.threads) t.join();
    waiting.threads.clear();
    for (size_t i = 0; i < rest_calls.size(); ++i) {
        EXPECT_EQ(rest_results[i].status, rest_calls[i].status)
            << rest_calls[i].path << ": " << rest_results[i].body;
        EXPECT_NE(rest_results[i].body, busy) << rest_calls[i].path;
    }
    for (size_t i = 0; i < tool_calls.size(); ++i)
        EXPECT_TRUE(tool_results[i].starts_with(tool_calls[i].failure))
            << tool_calls[i].tool << ": " << tool_results[i];
    ASSERT_EQ(run_events.size(), 3u);
    EXPECT_TRUE(run_events[1]["result"].get<std::string>().starts_with("(context unavailable: "))
        << run_events[1];
    EXPECT_EQ(run_events[2]["type"], "Error");

    // And the capacity is whole again.
    EXPECT_TRUE(eventually([&] { return svc.state().model_calls->in_use() == 0; }));
    auto after = test::http_json(port, "POST", "/api/vector-db/search", {{"query", "q"}, {"k", 1}});
    EXPECT_EQ(after.status, 502u) << "reaches the (released) model server again: " << after.body;
}

}  // namespace
}  // namespace ekke
