// Backups through the service: every destructive operation takes one of the state it is
// about to change (and only those do), a disk that cannot take it refuses the operation
// with nothing changed, and the routes list, take and restore them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "fake_embedding.hpp"
#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "test_service.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

constexpr const char* kOldBackup = "2020-01-01T00-00-00.000Z";

// Project p1 (active) with three linked notes of unknown origin, so a re-embedding has
// work, and one backup from long ago holding a single note.
void project_with_notes(const fs::path& root) {
    test::one_active_project(root);
    auto note = [](uint64_t id) {
        vectordb::Node n;
        n.id = id;
        n.embed = fake::text_embedding("n" + std::to_string(id), 8);
        n.context = "note " + std::to_string(id);
        n.topics = {"knowledge"};
        return n;
    };
    vectordb::Graph g;
    for (uint64_t id = 1; id <= 3; ++id) g.put(note(id));
    ASSERT_TRUE(g.save_db(root / "projects/p1/vectordb.bin"));
    const fs::path old = root / "projects/p1/backups" / kOldBackup;
    fs::create_directories(old);
    vectordb::Graph one;
    one.put(note(9));
    ASSERT_TRUE(one.save_db(old / "vectordb.bin"));
    test::write_text(old / "backup.json",
                     R"({"at_ms":1577836800000,"reason":"manual","nodes":1,"tasks":0})");
}

struct BackupsTest : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    void start(uint64_t min_free_bytes = store::kDefaultBackupPolicy.min_free_bytes) {
        svc = std::make_unique<test::TestService>(project_with_notes, [&](app::ServiceConfig& c) {
            c.endpoints.ollama_base = ollama.base_url();
            c.backups.hourly_ms = UINT64_MAX;
            c.backups.min_free_bytes = min_free_bytes;
        });
        port = svc->port();
    }
    json backups() {
        auto listed = http_request(port, "GET", "/api/projects/p1/backups");
        EXPECT_EQ(listed.status, 200u) << listed.body;
        return listed.json();
    }
    size_t nodes_in_memory() { return svc->state().graph->read()->size(); }
    fs::path live_graph() { return svc->root() / "projects/p1/vectordb.bin"; }
};

struct Operation {
    const char* label;
    std::function<test::HttpResult(uint16_t)> run;
    const char* reason;  // of the backup it takes first; null: takes none
};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> ops = {
        {"clear-all",
         [](uint16_t port) { return http_request(port, "POST", "/api/vector-db/clear-all"); },
         "clear-all"},
        {"delete of two nodes",
         [](uint16_t port) {
             return http_json(port, "POST", "/api/vector-db/delete-nodes", {{"ids", {1, 2}}});
         },
         "delete-nodes"},
        {"delete of one node named twice",
         [](uint16_t port) {
             return http_json(port, "POST", "/api/vector-db/delete-nodes", {{"ids", {3, 3}}});
         },
         nullptr},
        {"re-embedding",
         [](uint16_t port) { return http_request(port, "POST", "/api/vector-db/reembed"); },
         "reembed"},
        {"restore",
         [](uint16_t port) {
             return http_request(
                 port, "POST", std::string("/api/projects/p1/backups/") + kOldBackup + "/restore");
         },
         "restore"},
    };
    return ops;
}

// The backup each operation takes holds the whole state from before it: its graph file
// decodes to the three notes.
TEST_F(BackupsTest, EachDestructiveOperationTakesABackupOfTheStateBeforeIt) {
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.label);
        start();
        const size_t before = backups().size();
        auto answer = op.run(port);
        ASSERT_LT(answer.status, 300u) << answer.body;
        svc->state().reembed->wait();
        json after = backups();
        if (!op.reason) {
            EXPECT_EQ(after.size(), before);
            continue;
        }
        ASSERT_EQ(after.size(), before + 1) << after;
        EXPECT_EQ(after[0]["reason"], op.reason);
        EXPECT_EQ(after[0]["nodes"], 3);
        const fs::path kept = svc->root() / "projects/p1/backups" /
                              after[0]["name"].get<std::string>() / "vectordb.bin";
        auto g = vectordb::Graph::load_db(kept);
        ASSERT_TRUE(g.has_value()) << g.error();
        EXPECT_EQ(g->size(), 3u);
    }
}

// With less free space than the policy needs, each operation that takes a backup is
// refused with the reason and changes nothing: not memory, not a file, no backup.
TEST_F(BackupsTest, AFullDiskRefusesTheOperationAndChangesNothing) {
    for (const auto& op : operations()) {
        if (!op.reason) continue;
        SCOPED_TRACE(op.label);
        start(UINT64_MAX);
        const std::string graph = test::read_text(live_graph());
        auto answer = op.run(port);
        EXPECT_EQ(answer.status, 500u) << answer.body;
        EXPECT_NE(answer.body.find("Could not take a backup before"), std::string::npos)
            << answer.body;
        EXPECT_NE(answer.body.find("nothing was changed"), std::string::npos) << answer.body;
        svc->state().reembed->wait();
        EXPECT_EQ(nodes_in_memory(), 3u);
        EXPECT_EQ(test::read_text(live_graph()), graph);
        EXPECT_EQ(backups().size(), 1u);
        EXPECT_EQ(ollama.requests_to("/api/embeddings").size(), 0u);
    }
}

// Take one by hand, change the project, restore: every reader sees the restored notes at
// once, and the answer names the backup taken of the state it replaced.
TEST_F(BackupsTest, RoutesTakeListAndRestore) {
    start();
    auto taken = http_request(port, "POST", "/api/projects/p1/backups");
    ASSERT_EQ(taken.status, 201u) << taken.body;
    json made = taken.json();
    EXPECT_EQ(made["reason"], "manual");
    EXPECT_EQ(made["nodes"], 3);
    EXPECT_EQ(made["tasks"], 0);
    ASSERT_EQ(http_json(port, "POST", "/api/vector-db/delete-node", {{"id", 1}}).status, 200u);

    json listed = backups();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], made["name"]) << "newest first";
    EXPECT_EQ(listed[1]["name"], kOldBackup);
    EXPECT_GT(listed[0]["bytes"].get<uint64_t>(), made["bytes"].get<uint64_t>())
        << "the save after it left the old graph to the backup alone";

    auto events = svc->state().dashboard_tx().subscribe();
    auto restored = http_request(
        port, "POST", "/api/projects/p1/backups/" + made["name"].get<std::string>() + "/restore");
    ASSERT_EQ(restored.status, 200u) << restored.body;
    EXPECT_EQ(restored.json()["restored"], made["name"]);
    EXPECT_EQ(restored.json()["backup"]["reason"], "restore");
    EXPECT_EQ(restored.json()["backup"]["nodes"], 2);
    EXPECT_EQ(nodes_in_memory(), 3u);
    auto nodes = http_request(port, "GET", "/api/vector-db/get-nodes");
    ASSERT_EQ(nodes.status, 200u) << nodes.body;
    EXPECT_EQ(nodes.json().size(), 3u);
    // The dashboard hears of the restored graph and queue.
    std::vector<json> heard;
    for (const auto& frame : events->take().frames) heard.push_back(json::parse(frame.substr(6)));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0]["type"], "GraphChanged");
    EXPECT_EQ(heard[0]["project"], "p1");
    EXPECT_EQ(heard[0]["nodes"], 3);
    EXPECT_EQ(heard[1]["type"], "QueueReordered");

    EXPECT_EQ(http_request(port, "GET", "/api/projects/nope/backups").status, 404u);
    EXPECT_EQ(http_request(port, "POST", "/api/projects/nope/backups").status, 404u);
    EXPECT_EQ(http_request(port, "POST", "/api/projects/p1/backups/nope/restore").status, 404u);
    EXPECT_EQ(http_request(port, "POST", "/api/projects/p1/backups/..%2F..%2Fx/restore").status,
              404u);
}

// A disk that is really full (ENOSPC, with no free-space floor configured): the clear is
// refused with the system's reason and changes nothing; once space is freed it goes
// through with its backup. Run by tests/e2e/backup_full_disk.sh as root, with the temporary
// directory a small tmpfs of its own in a private mount namespace; skipped elsewhere.
TEST_F(BackupsTest, ARealFullDiskRefusesUntilSpaceIsFreed) {
    if (!std::getenv("EKKE_SMALL_TMP"))
        GTEST_SKIP() << "needs a small tmpfs as its temporary directory "
                        "(tests/e2e/backup_full_disk.sh)";
    start(0);
    const fs::path filler = svc->root() / "filler";
    {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(64 * 1024, 'x');
        int last_errno = 0;
        for (int i = 0; i < 1'000'000 && last_errno == 0; ++i)
            if (::write(fd, chunk.data(), chunk.size()) < 0) last_errno = errno;
        ::close(fd);
        ASSERT_EQ(last_errno, ENOSPC) << "the disk did not fill";
    }
    const std::string graph = test::read_text(live_graph());
    auto refused = http_request(port, "POST", "/api/vector-db/clear-all");
    EXPECT_EQ(refused.status, 500u) << refused.body;
    EXPECT_TRUE(refused.body.starts_with("Could not take a backup before clearing the graph: "))
        << refused.body;
    EXPECT_NE(refused.body.find("No space left on device"), std::string::npos) << refused.body;
    EXPECT_EQ(nodes_in_memory(), 3u);
    EXPECT_EQ(test::read_text(live_graph()), graph);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(svc->root() / "projects/p1/backups"))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{kOldBackup}) << "no partial backup is left";

    fs::remove(filler);
    auto cleared = http_request(port, "POST", "/api/vector-db/clear-all");
    EXPECT_EQ(cleared.status, 200u) << cleared.body;
    EXPECT_EQ(nodes_in_memory(), 0u);
    EXPECT_EQ(backups()[0]["reason"], "clear-all");
}

}  // namespace
}  // namespace ekke
