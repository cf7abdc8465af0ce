/*
 * Tests the events the service pushes to the dashboard. Each queue change made over REST or MCP
 * yields one typed event. The event carries the task, the queue counts right after the change, the
 * project and a seq that grows by one each time. Refused and not-found changes yield nothing, and
 * the older /api/events stream keeps its narrower shape. Project creation, switching and deletion
 * produce GraphChanged with the active project's counts, and re-embedding progress is published
 * too. Concurrent adds from several threads come out in the order they were made. frame_json,
 * next_data and drain turn raw frames into JSON for these checks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

using nlohmann::json;
using test::http_json;
using test::http_request;

// The queue-count object that every queue event carries, for example counts(1, 0, 1) after one of
// two tasks is done.
json counts(uint64_t pending, uint64_t in_progress, uint64_t done) {
    return {{"pending", pending}, {"in_progress", in_progress}, {"done", done}};
}

// The JSON of one "data: ...\n\n" frame.
json frame_json(const std::string& frame) {
    EXPECT_TRUE(frame.starts_with("data: ")) << frame;
    // substr(6) drops the "data: " prefix. If the prefix check failed, parsing the rest usually
    // throws, which also fails the test.
    return json::parse(frame.substr(6));
}

// The next event of a stream read over HTTP, keep-alive comments skipped.
std::string next_data(test::HttpConnection& c) {
    // Skips up to ten SSE comment lines (those starting with ":"). If the stream ends, stays
    // silent or sends only keep-alives, it returns a marker that fails frame_json's prefix check,
    // so the failure is visible instead of a hang.
    for (int i = 0; i < 10; ++i) {
        auto event = c.next_event();
        if (!event) return "(stream ended or silent)";
        if (!event->starts_with(":")) return *event;
    }
    return "(only keep-alives)";
}

std::vector<json> drain(http::EventStream& stream) {
    std::vector<json> out;
    // take() hands over the frames gathered so far; calling drain again returns only frames
    // published after this call.
    for (const auto& f : stream.take().frames) out.push_back(frame_json(f));
    return out;
}

// The service with one active project "p1", embedding through a fake Ollama.
struct DashboardEventsTest : ::testing::Test {
    fake::FakeOllama ollama;
    // ollama is declared before svc, so it is already constructed when svc's config lambda reads
    // its base_url. port is declared after svc, so svc->port() can be read.
    test::TestService svc{test::one_active_project, [this](app::ServiceConfig& c) {
                              c.endpoints.ollama_base = ollama.base_url();
                          }};
    uint16_t port = svc.port();
};

TEST_F(DashboardEventsTest, RestQueueChangesAndGraphCountsStreamInOrderAndApiEventsIsUnchanged) {
    test::HttpConnection dash(port), old(port);
    dash.send("GET", "/api/dashboard/events");
    old.send("GET", "/api/events");
    for (auto* c : {&dash, &old}) {
        auto head = c->receive_head();
        EXPECT_EQ(head.status, 200u);
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
    }
    // Waits up to about a second until both streams are subscribed, so no event of the first step
    // is published before anyone listens.
    for (int i = 0; i < 100 && (svc.state().dashboard_tx().subscriber_count() < 1 ||
                                svc.state().event_tx.subscriber_count() < 1);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Each change, then what the dashboard must hear of it. Refused and not-found changes
    // come first in their rows: they send nothing, so the row's event is the change's own.
    struct Step {
        // The requests run in order, then exactly one frame is read. Any event a refused request
        // wrongly sent would therefore be read in place of the expected one.
        std::vector<std::tuple<const char*, std::string, json>> requests;
        json expected;  // every key given must match
    };
    auto task = [](uint64_t id, const char* topic, const char* status) {
        return json{{"id", id}, {"topic", topic}, {"status", status}};
    };
    // Worked steps. The topic " One " is stored trimmed as "One". An empty topic is refused.
    // Reordering with ids {2} gives [2, 1]. Deleting done tasks removes task 2, leaving counts
    // 0/0/0. The graph starts empty in this fixture, so the first note gives nodes 1.
    const std::vector<Step> steps = {
        {{{"POST", "/api/queue", {{"topic", " One "}}}},
         {{"type", "TaskAdded"},
          {"id", 1},
          {"task", task(1, "One", "pending")},
          {"queue", counts(1, 0, 0)}}},
        {{{"POST", "/api/queue", {{"topic", ""}}},
          {"POST", "/api/queue", {{"topic", "Two"}, {"description", "d"}}}},
         {{"type", "TaskAdded"},
          {"id", 2},
          {"task", task(2, "Two", "pending")},
          {"queue", counts(2, 0, 0)}}},
        {{{"PATCH", "/api/queue/9", {{"topic", "x"}}},
          {"PATCH", "/api/queue/1", {{"topic", "One edited"}}}},
         {{"type", "TaskEdited"},
          {"id", 1},
          {"task", task(1, "One edited", "pending")},
          {"queue", counts(2, 0, 0)}}},
        {{{"POST", "/api/queue/reorder", {{"ids", {2}}}}},
         {{"type", "QueueReordered"}, {"ids", {2, 1}}, {"queue", counts(2, 0, 0)}}},
        {{{"POST", "/api/queue/9/complete", nullptr}, {"POST", "/api/queue/2/complete", nullptr}},
         {{"type", "TaskCompleted"},
          {"id", 2},
          {"task", task(2, "Two", "done")},
          {"queue", counts(1, 0, 1)}}},
        {{{"DELETE", "/api/queue/9", nullptr}, {"DELETE", "/api/queue/1", nullptr}},
         {{"type", "TaskDeleted"}, {"id", 1}, {"queue", counts(0, 0, 1)}}},
        {{{"DELETE", "/api/queue/done", nullptr}},
         {{"type", "TaskDeleted"}, {"id", 2}, {"queue", counts(0, 0, 0)}}},
        {{{"POST", "/api/vector-db/add-node", {{"context", "a note"}}}},
         {{"type", "GraphChanged"}, {"projects", 1}, {"nodes", 1}}},
        {{{"POST", "/api/vector-db/add-node", {{"context", "another note"}}}},
         {{"type", "GraphChanged"}, {"nodes", 2}}},
        {{{"POST", "/api/vector-db/delete-node", {{"id", 9}}},
          {"POST", "/api/vector-db/delete-node", {{"id", 1}}}},
         {{"type", "GraphChanged"}, {"nodes", 1}}},
        {{{"POST", "/api/vector-db/clear-all", nullptr}}, {{"type", "GraphChanged"}, {"nodes", 0}}},
    };
    uint64_t seq = 0;
    for (const auto& step : steps) {
        for (const auto& [method, target, body] : step.requests) {
            // A null body means the request is sent with no JSON body at all.
            auto answer = body.is_null() ? http_request(port, method, target)
                                         : http_json(port, method, target, body);
            EXPECT_LT(answer.status, 500u) << method << " " << target << ": " << answer.body;
        }
        json got = frame_json(next_data(dash) + "\n\n");
        SCOPED_TRACE(got.dump());
        for (const auto& [key, value] : step.expected.items()) {
            // The task is compared key by key, so fields the step does not name do not fail the
            // match.
            if (key == "task") {
                for (const auto& [k, v] : value.items()) EXPECT_EQ(got["task"][k], v) << k;
            } else {
                EXPECT_EQ(got[key], value) << key;
            }
        }
        EXPECT_EQ(got["project"], "p1");
        // The first event only sets seq; each later one must be exactly the previous plus one.
        if (seq) EXPECT_EQ(got["seq"], seq + 1) << "numbered one after another";
        seq = got["seq"];
    }

    // The older stream: only what it always sent. A last task closes both streams' lists,
    // so anything extra would show up before it.
    http_json(port, "POST", "/api/queue", {{"topic", "last"}});
    // The dashboard stream hears the last task too, so both streams have read up to the same
    // change.
    EXPECT_EQ(frame_json(next_data(dash) + "\n\n")["type"], "TaskAdded");
    // The older stream sends only adds and completions with topics. The edit, reorder, deletes and
    // graph changes must not appear, and the last task gets id 3 although tasks 1 and 2 were
    // deleted.
    const std::vector<std::string> before = {
        R"(data: {"type":"TaskAdded","id":1,"topic":"One"})",
        R"(data: {"type":"TaskAdded","id":2,"topic":"Two"})",
        R"(data: {"type":"TaskCompleted","id":2,"topic":"Two","pending_remaining":1})",
        R"(data: {"type":"TaskAdded","id":3,"topic":"last"})",
    };
    for (const auto& expected : before) EXPECT_EQ(next_data(old), expected);
}

TEST_F(DashboardEventsTest, McpQueueToolsProjectChangesAndReembedProgressAreAnnounced) {
    // Subscribes straight to the broadcaster, so events are read without HTTP.
    auto events = svc.state().dashboard_tx().subscribe();
    test::McpClient mcp(port);
    mcp.initialize();

    EXPECT_EQ(mcp.call_text("get_next_task"), "Queue is empty — no pending tasks.");
    EXPECT_EQ(mcp.call_text("complete_task", {{"task_id", 5}}), "Task 5 not found.");
    // An empty get_next_task and a completion of a missing task change nothing, so nothing may be
    // published.
    EXPECT_TRUE(drain(*events).empty()) << "nothing changed, nothing announced";

    mcp.call_text("enqueue", {{"topic", "From an agent"}, {"description", "why"}});
    mcp.call_text("get_next_task");
    mcp.call_text("complete_task", {{"task_id", 1}});
    auto got = drain(*events);
    // enqueue, get_next_task and complete_task each announce once, moving task 1 from pending to
    // in_progress to done.
    ASSERT_EQ(got.size(), 3u);
    const std::vector<std::tuple<const char*, const char*, json>> expected = {
        {"TaskAdded", "pending", counts(1, 0, 0)},
        {"TaskStarted", "in_progress", counts(0, 1, 0)},
        {"TaskCompleted", "done", counts(0, 0, 1)},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [type, status, queue] = expected[i];
        EXPECT_EQ(got[i]["type"], type);
        EXPECT_EQ(got[i]["project"], "p1");
        EXPECT_EQ(got[i]["id"], 1);
        EXPECT_EQ(got[i]["task"]["topic"], "From an agent");
        EXPECT_EQ(got[i]["task"]["description"], "why");
        EXPECT_EQ(got[i]["task"]["status"], status);
        EXPECT_EQ(got[i]["queue"], queue);
    }

    // A project created, switched to and back, deleted: the active project's counts each time.
    http_json(port, "POST", "/api/vector-db/add-node", {{"context", "kept in p1"}});
    // Drains the add-node event so the next batch holds only the project events.
    drain(*events);
    std::string other = http_json(port, "POST", "/api/projects", {{"name", "Other"}}).json()["id"];
    http_request(port, "POST", "/api/projects/" + other + "/switch");
    http_request(port, "POST", "/api/projects/p1/switch");
    http_request(port, "DELETE", "/api/projects/" + other);
    auto graph = [](const json& project, uint64_t projects, uint64_t nodes) {
        return json{{"type", "GraphChanged"},
                    {"project", project},
                    {"projects", projects},
                    {"nodes", nodes}};
    };
    got = drain(*events);
    ASSERT_EQ(got.size(), 4u);
    // seq is removed because these checks compare content only; numbering was checked in the REST
    // test.
    for (auto& e : got) e.erase("seq");
    // Creating Other: still p1, 2 projects, 1 node. Switching to Other: its 0 nodes. Switching
    // back: 1 node. Deleting Other: 1 project.
    EXPECT_EQ(got, (std::vector<json>{graph("p1", 2, 1), graph(other, 2, 0), graph("p1", 2, 1),
                                      graph("p1", 1, 1)}));

    // A re-embedding job reports through the context it runs on.
    svc.state().send_reembed_progress(
        {store::ReembedProgress::State::Running, 1, 2, 0, "fake", 0.5, std::nullopt});
    got = drain(*events);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["type"], "ReembedProgress");
    EXPECT_EQ(got[0]["state"], "running");
    EXPECT_EQ(got[0]["done"], 1);
    EXPECT_EQ(got[0]["total"], 2);
}

TEST_F(DashboardEventsTest, ConcurrentQueueChangesAreAnnouncedInTheOrderMade) {
    auto events = svc.state().dashboard_tx().subscribe();
    auto& store = *svc.state().store;
    // 4 threads × 50 adds = 200 events. The static_assert keeps them within the backlog, so none
    // can be dropped before drain.
    constexpr int kThreads = 4, kEach = 50;  // 200 events stay within the backlog
    static_assert(kThreads * kEach <= store::DashboardBroadcaster::kBacklog);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&store] {
            for (int i = 0; i < kEach; ++i) (void)store.add_task(store.origin(), "t", std::nullopt);
        });
    for (auto& w : writers) w.join();
    auto got = drain(*events);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    // Each event's counts are those right after its own change: the queue grew by one each time.
    for (size_t i = 0; i < got.size(); ++i) {
        // Event i must show i + 1 pending tasks and id i + 1. Counts and ids taken after a later
        // change would break this.
        EXPECT_EQ(got[i]["queue"]["pending"], i + 1);
        EXPECT_EQ(got[i]["id"], i + 1) << "ids are handed out in the same order";
    }
}

}  // namespace
}  // namespace ekke
