/*
 * Runs a service in a death-test child whose saves are made to fail by lowering the process
 * file-size limit to one byte, and checks that every write route reports the failure, leaves the
 * saved files byte for byte as they were and keeps the change in memory. REQUIRE ends the child
 * with code 1 on the first failed check, so the parent sees exit code 0 only from a run that
 * reached the final _Exit. The baseline files must be written and read before the limit is set,
 * and the limit must be lifted before the switch that has to succeed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "mcp_client.hpp"
#include "store/task_queue.hpp"
#include "test_service.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

// Checks inside the child process: a failure names the line and ends the child.
#define REQUIRE(cond)                                               \
    do {                                                            \
        if (!(cond)) {                                              \
            std::fprintf(stderr, "line %d: %s\n", __LINE__, #cond); \
            std::_Exit(1);                                          \
        }                                                           \
    } while (0)

// Only the soft limit changes. For RLIM_INFINITY the soft limit is set to the hard limit, because
// setrlimit refuses a soft limit above the hard one.
void set_file_size_limit(rlim_t limit) {
    rlimit current{};
    getrlimit(RLIMIT_FSIZE, &current);
    current.rlim_cur = limit == RLIM_INFINITY ? current.rlim_max : limit;
    REQUIRE(setrlimit(RLIMIT_FSIZE, &current) == 0);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// include_done=true makes a task count whether or not it has been completed.
bool has_task(uint16_t port, const std::string& topic) {
    for (const auto& t : http_request(port, "GET", "/api/queue?include_done=true").json())
        if (t["topic"] == topic) return true;
    return false;
}

// Every write fails on a file-size limit of one byte (SIGXFSZ ignored, so the write
// answers EFBIG): each answer says so, the files keep their last saved bytes and still
// load, and a switch away is refused rather than dropping what memory holds.
void saves_fail_on_a_full_disk() {
    // Without this, the first write past the limit would kill the child with SIGXFSZ instead of
    // failing with EFBIG, whose "File too large" text the checks below expect.
    std::signal(SIGXFSZ, SIG_IGN);
    fake::FakeOllama ollama;
    // The manifest lists two projects with A active, so there is a project B to switch to later.
    test::TestService svc(
        [](const fs::path& root) {
            test::write_text(
                root / "projects/manifest.json",
                R"({"projects":[{"id":"A","name":"a","created_at":1},{"id":"B","name":"b","created_at":2}],"active_id":"A"})");
            fs::create_directories(root / "projects/A");
            fs::create_directories(root / "projects/B");
        },
        [&](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); });
    uint16_t port = svc.port();
    test::McpClient mcp(port);
    mcp.initialize();
    // These three writes give the queue, graph and chunk-config files saved content before the
    // limit, so there are bytes to compare against afterwards.
    REQUIRE(http_json(port, "POST", "/api/queue", {{"topic", "before"}}).status == 201);
    REQUIRE(http_json(port, "POST", "/api/vector-db/add-node", {{"context", "before"}}).status ==
            201);
    REQUIRE(http_json(port, "POST", "/api/vector-db/chunk-config", {{"chunk_size", 300}}).status ==
            200);
    const fs::path queue = svc.root() / "projects/A/queue.json";
    const fs::path graph = svc.root() / "projects/A/vectordb.bin";
    const fs::path chunk = svc.root() / "projects/chunk_config.json";
    const std::string queue_bytes = test::read_text(queue), graph_bytes = test::read_text(graph),
                      chunk_bytes = test::read_text(chunk);

    // From here on, every save that writes more than one byte fails.
    set_file_size_limit(1);
    auto added = http_json(port, "POST", "/api/queue", {{"topic", "during"}});
    REQUIRE(added.status == 500);
    // The task is numbered 2 because "before" took 1. The answer warns against repeating the
    // request because memory already holds the task.
    REQUIRE(contains(added.body, "Queued task 2 in memory but not saved: File too large"));
    REQUIRE(contains(added.body, "do not repeat the request"));
    // Completing task 1 changes the queue, so its save fails the same way.
    REQUIRE(http_request(port, "POST", "/api/queue/1/complete").status == 500);
    auto node = http_json(port, "POST", "/api/vector-db/add-node", {{"context", "during"}});
    REQUIRE(node.status == 500);
    REQUIRE(contains(node.body, "Added node(s) 2 in memory but not saved: File too large"));
    REQUIRE(http_json(port, "POST", "/api/vector-db/chunk-config", {{"chunk_size", 200}}).status ==
            500);
    REQUIRE(contains(mcp.call_text("enqueue", {{"topic", "by mcp"}}),
                     "but failed to persist: File too large"));

    // A failed save must neither truncate nor partly overwrite the files: each still equals its
    // pre-limit bytes and still decodes.
    REQUIRE(test::read_text(queue) == queue_bytes);
    REQUIRE(test::read_text(graph) == graph_bytes);
    REQUIRE(test::read_text(chunk) == chunk_bytes);
    REQUIRE(store::decode_queue_file(queue_bytes).has_value());
    REQUIRE(vectordb::decode_graph(graph_bytes).has_value());
    // Both unsaved tasks, from REST and from MCP, are still served from memory.
    REQUIRE(has_task(port, "during") && has_task(port, "by mcp"));

    // A switch first has to save A. With saving impossible it is refused, and A stays active with
    // its memory intact.
    auto away = http_request(port, "POST", "/api/projects/B/switch");
    REQUIRE(away.status == 500);
    REQUIRE(contains(away.body, "could not save project A"));
    REQUIRE(contains(away.body, "the active project is unchanged"));
    REQUIRE(http_request(port, "GET", "/api/projects/active").json()["id"] == "A");
    REQUIRE(has_task(port, "during") && has_task(port, "by mcp"));
    // Two nodes: "before" and the unsaved "during".
    REQUIRE(svc.state().graph->read()->size() == 2);

    // Space again: the switch saves what memory held.
    set_file_size_limit(RLIM_INFINITY);
    REQUIRE(http_request(port, "POST", "/api/projects/B/switch").status == 200);
    auto on_disk = store::decode_queue_file(test::read_text(queue));
    // Three tasks reach disk: "before", "during" and "by mcp".
    REQUIRE(on_disk && on_disk->tasks.size() == 3);
    REQUIRE(vectordb::decode_graph(test::read_text(graph))->size() == 2);
    // This is the exit code EXPECT_EXIT waits for. _Exit skips the destructors of svc and ollama.
    std::_Exit(0);
}

TEST(WriteFailures, FailedSavesAreReportedAndNothingIsLost) {
    // The threadsafe style runs the child in a fresh run of the test binary rather than a bare
    // fork, which matters because the service starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern puts no condition on the child's stderr.
    EXPECT_EXIT(saves_fail_on_a_full_disk(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ekke
