/*
 * Runs many HTTP writers at once and checks that what the service acknowledges and serves matches
 * what ends up on disk. It also checks that a node write overlapping a project switch either lands
 * in the project it started in or is refused. GatedEmbedder holds every embedding request inside a
 * fake HTTP server until release(). This lets a test pause writes after they have started and
 * before they change anything, then switch projects in that gap.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_embedding.hpp"
#include "fake_http_server.hpp"
#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;
using test::TestService;

// Project A is active and both project directories exist, so writes go to projects/A from the
// first request.
void two_projects(const fs::path& root) {
    test::write_text(
        root / "projects/manifest.json",
        R"({"projects":[{"id":"A","name":"a","created_at":1},{"id":"B","name":"b","created_at":2}],"active_id":"A"})");
    fs::create_directories(root / "projects/A");
    fs::create_directories(root / "projects/B");
}

// Runs `body(thread, round)` on `threads` threads, `rounds` times each.
void in_parallel(int threads, int rounds, const std::function<void(int, int)>& body) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) body(t, r);
        });
    for (auto& w : workers) w.join();
}

// Six threads each add twenty tasks, 120 in all. Rounds 4, 9, 14 and 19 also complete that round's
// task, so 24 end up done; include_done=true is needed to list all 120. Ids start at 1, so after
// 120 adds next_id must be 121. The file on disk must equal the served list exactly.
TEST(ConcurrentWrites, AcknowledgedQueueChangesAreAllOnDisk) {
    TestService svc(two_projects);
    uint16_t port = svc.port();
    std::atomic<int> acknowledged{0};
    in_parallel(6, 20, [&](int t, int r) {
        auto added = http_json(port, "POST", "/api/queue",
                               {{"topic", "task " + std::to_string(t) + "-" + std::to_string(r)}});
        if (added.status == 201) ++acknowledged;
        if (r % 5 == 4)
            (void)http_request(
                port, "POST",
                "/api/queue/" + std::to_string(added.json()["id"].get<int>()) + "/complete");
    });
    EXPECT_EQ(acknowledged.load(), 120);
    json served = http_request(port, "GET", "/api/queue?include_done=true").json();
    json stored = json::parse(test::read_text(svc.root() / "projects/A/queue.json"));
    EXPECT_EQ(served.size(), 120u);
    EXPECT_EQ(stored["tasks"], served);
    EXPECT_EQ(stored["next_id"], 121);
}

// Four threads write 15 settings each. Chunk sizes differ per write, for example t=2, r=3 gives
// 303. Whichever write finished last, the file under projects/ must hold the same state that is
// served afterwards. For chat config only default_model is compared.
TEST(ConcurrentWrites, SettingsFilesEndWithTheLastServedState) {
    TestService svc;
    uint16_t port = svc.port();
    in_parallel(4, 15, [&](int t, int r) {
        uint64_t size = 100 + t * 100 + r;
        EXPECT_EQ(http_json(port, "POST", "/api/vector-db/chunk-config",
                            {{"chunk_size", size}, {"overlap", r}})
                      .status,
                  200u);
        EXPECT_EQ(
            http_json(port, "POST", "/api/service/chat-config",
                      {{"default_model", "model-" + std::to_string(t) + "-" + std::to_string(r)}})
                .status,
            200u);
    });
    json served_chunk = http_request(port, "GET", "/api/vector-db/chunk-config").json();
    EXPECT_EQ(json::parse(test::read_text(svc.root() / "projects/chunk_config.json")),
              served_chunk);
    json served_chat = http_request(port, "GET", "/api/service/chat-config").json();
    EXPECT_EQ(
        json::parse(test::read_text(svc.root() / "projects/chat_config.json"))["default_model"],
        served_chat["default_model"]);
}

// An embedder that holds every embedding request until released, so a test can act
// while a write is between its start and its change.
class GatedEmbedder {
  public:
    // Each request counts itself, wakes wait_for_requests, then blocks until the gate is open.
    // Replies embed the request's prompt.
    GatedEmbedder()
        : server_([this](const fake::Request& req) {
              std::unique_lock lock(mutex_);
              ++arrived_;
              changed_.notify_all();
              changed_.wait(lock, [&] { return open_; });
              std::string prompt = json::parse(req.body).value("prompt", "");
              return fake::Reply::json({{"embedding", fake::text_embedding(prompt)}});
          }) {}
    // Opens the gate so any handler still waiting can return instead of waiting on a signal that
    // would never come.
    ~GatedEmbedder() { release(); }

    std::string base_url() const { return server_.base_url(); }
    // Returns false if fewer than count requests have arrived within 60 seconds.
    bool wait_for_requests(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
    fake::HttpServer server_;  // last: stops before the state above goes
};

// Substring match over every node's context, because stored context may hold more than the text
// that was sent.
bool holds_note(const vectordb::Graph& g, const std::string& text) {
    for (const auto& [id, node] : g.nodes())
        if (node.context.find(text) != std::string::npos) return true;
    return false;
}

// A project whose graph file was never written counts as an empty graph.
vectordb::Graph graph_on_disk(const fs::path& path) {
    if (!fs::exists(path)) return {};
    return vectordb::decode_graph(test::read_text(path)).value();
}

// Both a REST add-node and an MCP save_plan are held inside their embedding call. Optionally,
// project B is then made active before they are released. After a switch, both writes must report
// 409 or the exact refusal text, and neither note may appear in A, B or the in-memory graph.
// Without a switch, both notes land in A and none in B.
TEST(WriteRacingASwitch, TheNoteStaysInItsProjectOrIsRefused) {
    for (bool switch_meanwhile : {false, true}) {
        SCOPED_TRACE(switch_meanwhile ? "switched meanwhile" : "no switch");
        GatedEmbedder embedder;
        TestService svc(two_projects, [&](app::ServiceConfig& c) {
            c.endpoints.ollama_base = embedder.base_url();
        });
        uint16_t port = svc.port();
        test::McpClient mcp(port);
        mcp.initialize();
        test::HttpResult rest;
        std::string tool;
        std::thread writer([&] {
            rest = http_json(port, "POST", "/api/vector-db/add-node", {{"context", "meant for A"}});
        });
        std::thread tool_writer([&] {
            tool = mcp.call_text("save_plan", {{"title", "plan for A"}, {"content", "c"}});
        });
        // Two held requests means both writes have begun, so a switch now happens in the middle of
        // each.
        ASSERT_TRUE(embedder.wait_for_requests(2)) << "both writes are past their start";
        if (switch_meanwhile) {
            ASSERT_EQ(http_request(port, "POST", "/api/projects/B/switch").status, 200u);
        }
        embedder.release();
        writer.join();
        tool_writer.join();

        auto a = graph_on_disk(svc.root() / "projects/A/vectordb.bin");
        auto b = graph_on_disk(svc.root() / "projects/B/vectordb.bin");
        // Copied under the read view, so the checks below do not hold the graph while they run.
        vectordb::Graph memory = *svc.state().graph->read();
        if (switch_meanwhile) {
            EXPECT_EQ(rest.status, 409u);
            EXPECT_EQ(rest.body,
                      "the active project changed while adding the node; nothing was written");
            EXPECT_EQ(tool,
                      "the active project changed while saving the plan; nothing was written");
            for (const vectordb::Graph* g : {&a, &b, &memory}) {
                EXPECT_FALSE(holds_note(*g, "meant for A"));
                EXPECT_FALSE(holds_note(*g, "plan for A"));
            }
        } else {
            EXPECT_EQ(rest.status, 201u) << rest.body;
            EXPECT_TRUE(holds_note(a, "meant for A"));
            EXPECT_TRUE(holds_note(a, "plan for A"));
            EXPECT_FALSE(holds_note(b, "meant for A"));
        }
    }
}

}  // namespace
}  // namespace ekke
