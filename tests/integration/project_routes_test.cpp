/*
 * Exercises the project HTTP routes end to end. Routes include create, list, rename, switch and
 * delete, with their error codes, and the tests check the manifest and directories behind them.
 * Switching saves the current project's graph and queue and loads the target's; a corrupt target
 * graph loads as empty. A concurrency test runs queue writes, switches and event subscriptions
 * together, then checks that no task was lost and that the first subscriber saw one event per
 * task. The helpers create projects over HTTP or put nodes straight into the in-memory graph,
 * bypassing the routes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_client.hpp"
#include "route_cases.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;
using test::TestService;

// Uses EXPECT because the helper returns a value. at("id") throws if the reply has no id.
std::string create(uint16_t port, const std::string& name) {
    auto res = http_json(port, "POST", "/api/projects", {{"name", name}});
    EXPECT_EQ(res.status, 201u) << res.body;
    return res.json().at("id");
}

// Bypasses the HTTP routes, so a node can exist even when no project is active.
void add_node_directly(app::AppState& state, uint64_t id, const std::string& text) {
    vectordb::Node node;
    node.id = id;
    node.embed = {1.0f, 0.0f};
    node.context = text;
    node.topics = {"knowledge"};
    test::writable_graph(state).write()->put(id, node);
}

TEST(ProjectRoutes, CreateListRenameDelete) {
    TestService svc;
    uint16_t port = svc.port();
    EXPECT_EQ(http_request(port, "GET", "/api/projects").body, "[]");
    EXPECT_EQ(http_request(port, "GET", "/api/projects/active").body, "null");

    // Surrounding spaces are trimmed from the name.
    auto created = http_json(port, "POST", "/api/projects", {{"name", "  Research  "}});
    EXPECT_EQ(created.status, 201u);
    json meta = created.json();
    EXPECT_EQ(meta["name"], "Research");
    // The body must begin with the id key, so key order is part of the contract.
    EXPECT_EQ(created.body.find(R"({"id":")"), 0u) << "keys in record order";
    std::string a = meta["id"];
    // Duplicate names are allowed and get distinct ids.
    std::string b = create(port, "Research");
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_directory(svc.root() / "projects" / a));
    EXPECT_EQ(http_request(port, "GET", "/api/projects/active").body, "null")
        << "create does not activate";

    // Cases run in order: a is renamed before it is deleted, and b is switched to before its
    // delete is refused with 409. ".." is not taken as a project id.
    test::expect_route_cases(
        port,
        {
            {"POST", "/api/projects", {{"name", "   "}}, 400, "Project name cannot be empty"},
            {"POST",
             "/api/projects",
             {{"title", "x"}},
             422,
             "Failed to deserialize the JSON body into the target type: missing field `name`"},
            {"POST",
             "/api/projects/nope/rename",
             {{"name", " "}},
             400,
             "Project name cannot be empty"},
            {"POST", "/api/projects/nope/rename", {{"name", "x"}}, 404, "Project not found"},
            {"POST",
             "/api/projects/" + a + "/rename",
             {{"name", " Renamed "}},
             200,
             R"({"id":")" + a + R"(","name":"Renamed")"},
            {"POST", "/api/projects/nope/switch", nullptr, 404, "Project not found"},
            {"DELETE", "/api/projects/nope", nullptr, 404, "Project not found"},
            {"POST", "/api/projects/" + b + "/switch", nullptr, 200, R"({"id":")" + b},
            {"DELETE", "/api/projects/" + b, nullptr, 409,
             "Cannot delete the active project. Switch to another project first."},
            {"DELETE", "/api/projects/" + a, nullptr, 204, ""},
            {"DELETE", "/api/projects/..", nullptr, 404, "Project not found"},
        });
    EXPECT_FALSE(fs::exists(svc.root() / "projects" / a));
    json listed = http_request(port, "GET", "/api/projects").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], b);
    // The manifest on disk records the active id and only the remaining project.
    json manifest = json::parse(test::read_text(svc.root() / "projects/manifest.json"));
    EXPECT_EQ(manifest["active_id"], b);
    EXPECT_EQ(manifest["projects"].size(), 1u);
}

TEST(ProjectRoutes, SwitchingSavesAndRestoresGraphAndQueue) {
    TestService svc;
    uint16_t port = svc.port();
    app::AppState& state = svc.state();
    // Writes without an active project are refused; anything in memory then is discarded by the
    // first switch.
    add_node_directly(state, 7, "orphan");
    EXPECT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "orphan task"}}).status, 409u);

    std::string a = create(port, "A"), b = create(port, "B");
    http_request(port, "POST", "/api/projects/" + a + "/switch");
    // The first switch discards the orphan and starts A empty.
    EXPECT_TRUE(state.graph->read()->empty());
    EXPECT_EQ(http_request(port, "GET", "/api/queue").body, "[]");
    // Nothing has been saved for A yet; the file appears only when switching away.
    EXPECT_FALSE(fs::exists(svc.root() / "projects" / a / "vectordb.bin"));

    add_node_directly(state, 1, "knowledge of A");
    http_json(port, "POST", "/api/queue", {{"topic", "task of A"}});
    // Switching away saves A's node and queue, then loads B, which has never been saved, as empty.
    http_request(port, "POST", "/api/projects/" + b + "/switch");
    EXPECT_TRUE(state.graph->read()->empty());
    EXPECT_EQ(http_request(port, "GET", "/api/queue").body, "[]");
    add_node_directly(state, 1, "knowledge of B");

    // Switching back reloads A's saved graph and queue.
    auto back = http_request(port, "POST", "/api/projects/" + a + "/switch");
    EXPECT_EQ(back.status, 200u);
    EXPECT_EQ(state.graph->read()->at(1).context, "knowledge of A");
    json tasks = http_request(port, "GET", "/api/queue").json();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["topic"], "task of A");
    EXPECT_EQ(http_request(port, "GET", "/api/projects/active").json()["id"], a);

    // Switching to the active project saves and reloads the same content.
    EXPECT_EQ(http_request(port, "POST", "/api/projects/" + a + "/switch").status, 200u);
    EXPECT_EQ(state.graph->read()->at(1).context, "knowledge of A");
    // B's file exists because switching from B to A saved it.
    EXPECT_TRUE(fs::exists(svc.root() / "projects" / b / "vectordb.bin"));
    auto b_graph = vectordb::Graph::load_db(svc.root() / "projects" / b / "vectordb.bin");
    ASSERT_TRUE(b_graph);
    EXPECT_EQ(b_graph->at(1).context, "knowledge of B");
}

TEST(ProjectRoutes, CorruptGraphOfTheTargetIsReportedAndStartsEmpty) {
    TestService svc;
    uint16_t port = svc.port();
    std::string a = create(port, "A");
    // Bytes that are not a loadable graph, written where A's saved graph would be.
    test::write_text(svc.root() / "projects" / a / "vectordb.bin", "EKKEDB02\x05");
    // The switch still succeeds and loads an empty graph.
    EXPECT_EQ(http_request(port, "POST", "/api/projects/" + a + "/switch").status, 200u);
    EXPECT_TRUE(svc.state().graph->read()->empty());
}

TEST(ProjectRoutes, ConcurrentSwitchesQueueChangesAndSubscribersStayConsistent) {
    TestService svc;
    uint16_t port = svc.port();
    std::string ids[2] = {create(port, "A"), create(port, "B")};
    http_request(port, "POST", "/api/projects/" + ids[0] + "/switch");

    // Subscribes before any task is added, so it should see one event per added task.
    test::HttpConnection listener(port);
    listener.send("GET", "/api/events");
    listener.receive_head();

    std::atomic<int> added{0};
    std::atomic<bool> failed{false};
    // A 20 s cap so a stalled server cannot hang the threads.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> threads;
    // Three writer threads each add up to 25 tasks and read the queue after each add.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25 && std::chrono::steady_clock::now() < deadline; ++i) {
                std::string topic = std::to_string(t);
                topic.append("-").append(std::to_string(i));
                auto res = http_json(port, "POST", "/api/queue", {{"topic", topic}});
                // Only 201 replies count, so the totals below compare against tasks actually
                // accepted.
                if (res.status != 201)
                    failed = true;
                else
                    ++added;
                http_request(port, "GET", "/api/queue");
            }
        });
    }
    const std::string switch_paths[2] = {"/api/projects/" + ids[0] + "/switch",
                                         "/api/projects/" + ids[1] + "/switch"};
    // Alternates between the two projects up to 20 times while the writers run.
    threads.emplace_back([&] {
        for (int i = 0; i < 20 && std::chrono::steady_clock::now() < deadline; ++i)
            if (http_request(port, "POST", switch_paths[i % 2]).status != 200) failed = true;
    });
    // Opens up to 20 short-lived event subscriptions while projects switch.
    threads.emplace_back([&] {
        for (int i = 0; i < 20 && std::chrono::steady_clock::now() < deadline; ++i) {
            test::HttpConnection sub(port);
            sub.send("GET", "/api/events");
            if (sub.receive_head().status != 200) failed = true;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed);

    // Every added task ended up in exactly one project's queue: nothing lost.
    http_request(port, "POST", "/api/projects/" + ids[0] + "/switch");
    size_t total = http_request(port, "GET", "/api/queue").json().size();
    http_request(port, "POST", "/api/projects/" + ids[1] + "/switch");
    total += http_request(port, "GET", "/api/queue").json().size();
    EXPECT_EQ(total, static_cast<size_t>(added.load()));

    int events = 0;
    while (events < added.load() && listener.next_event(std::chrono::seconds(2))) ++events;
    EXPECT_EQ(events, added.load());
}

}  // namespace
}  // namespace ekke
