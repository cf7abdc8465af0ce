/*
 * Drives the queue tools enqueue, get_next_task and complete_task through an MCP client against a
 * test service. Each answer is checked together with the queue.json file under the active project,
 * the events on the service's event stream and the MCP log. The manifest helper must run before
 * the service starts. The second test covers a missing project, where the tools refuse and keep
 * nothing, and an unwritable project directory, where the task is kept in memory and the answer
 * reports the failed save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http_client.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::McpClient;
using test::TestService;

// Returns a prepare step that writes a manifest with one project of this id and marks it active.
std::function<void(const fs::path&)> with_active_project(const std::string& id) {
    return [id](const fs::path& root) {
        test::write_text(root / "projects/manifest.json",
                         R"({"projects":[{"id":")" + id +
                             R"(","name":"P","created_at":1}],"active_id":")" + id + "\"}");
    };
}

// Returns the frames taken from the stream as strings. The tests call it to empty the stream
// before the next check.
std::vector<std::string> drain(http::EventStream& stream) {
    auto batch = stream.take();
    return {batch.frames.begin(), batch.frames.end()};
}

// Parses queue.json and returns its tasks array; the file must exist and be valid JSON.
std::vector<json> queue_file_tasks(const fs::path& path) {
    return json::parse(test::read_text(path))["tasks"];
}

TEST(McpQueueTools, WorkThroughTheQueueWithSavesAndEvents) {
    TestService svc(with_active_project("p1"));
    const fs::path file = svc.root() / "projects/p1/queue.json";
    // Subscribed before any call, so no event is missed.
    auto events = svc.state().event_tx.subscribe();
    McpClient mcp(svc.port());
    mcp.initialize();

    EXPECT_EQ(mcp.call_text("get_next_task"), "Queue is empty — no pending tasks.");
    // The empty queue was not changed, so no file was written.
    EXPECT_FALSE(fs::exists(file)) << "nothing changed, nothing saved";

    EXPECT_EQ(mcp.call_text("enqueue", {{"topic", "Read the parser"}}),
              "Task queued (id:1): Read the parser");
    EXPECT_EQ(mcp.call_text("enqueue", {{"topic", "Check the lexer"}, {"description", ""}}),
              "Task queued (id:2): Check the lexer");
    EXPECT_EQ(mcp.call_text("enqueue", {{"topic", ""}, {"description", "line one\nline two"}}),
              "Task queued (id:3): ")
        << "an empty topic is queued as it is";
    EXPECT_EQ(drain(*events),
              (std::vector<std::string>{
                  "data: {\"type\":\"TaskAdded\",\"id\":1,\"topic\":\"Read the parser\"}\n\n",
                  "data: {\"type\":\"TaskAdded\",\"id\":2,\"topic\":\"Check the lexer\"}\n\n",
                  "data: {\"type\":\"TaskAdded\",\"id\":3,\"topic\":\"\"}\n\n"}));
    // Each enqueue is saved, so the file already holds all three tasks.
    ASSERT_EQ(queue_file_tasks(file).size(), 3u);

    // No description: one line. An empty description still adds its line break.
    EXPECT_EQ(mcp.call_text("get_next_task"), "[TASK:1] Read the parser");
    // Taking a task saves it as in_progress, and unlike enqueue this sends no event.
    EXPECT_EQ(queue_file_tasks(file)[0]["status"], "in_progress");
    EXPECT_EQ(mcp.call_text("get_next_task"), "[TASK:2] Check the lexer\n");
    EXPECT_EQ(mcp.call_text("get_next_task"), "[TASK:3] \nline one\nline two");
    EXPECT_TRUE(drain(*events).empty()) << "taking a task sends no event";

    EXPECT_EQ(mcp.call_text("complete_task", {{"task_id", 99}}), "Task 99 not found.");
    EXPECT_TRUE(drain(*events).empty());

    // The REST side sees the same queue: a task added there is pending here.
    test::http_json(svc.port(), "POST", "/api/queue", {{"topic", "From the app"}});
    // Discards the REST task's own event, so the next check sees only the completion's event.
    drain(*events);
    // Tasks 2 and 3 are in progress and are not counted, so the one pending task left is task 4
    // from the REST side.
    EXPECT_EQ(mcp.call_text("complete_task", {{"task_id", 1}}),
              "Task 1 completed. 1 pending task remaining.");
    EXPECT_EQ(drain(*events), (std::vector<std::string>{
                                  "data: {\"type\":\"TaskCompleted\",\"id\":1,\"topic\":\"Read the "
                                  "parser\",\"pending_remaining\":1}\n\n"}));
    EXPECT_EQ(queue_file_tasks(file)[0]["status"], "done");
    EXPECT_EQ(mcp.call_text("get_next_task"), "[TASK:4] From the app");
    EXPECT_EQ(mcp.call_text("complete_task", {{"task_id", 4}}),
              "Task 4 completed. 0 pending tasks remaining.");
    EXPECT_EQ(mcp.call_text("complete_task", {{"task_id", 4}}),
              "Task 4 completed. 0 pending tasks remaining.")
        << "completing a done task again is allowed by the store";

    // Twelve MCP calls were made; the REST request is not in the MCP log, and entry 7 is the call
    // for the unknown task 99.
    auto log = svc.state().mcp_log.since(std::nullopt);
    ASSERT_EQ(log.size(), 12u);
    EXPECT_EQ(log[0].tool_name, "get_next_task");
    EXPECT_EQ(log[0].args, json::object());
    EXPECT_EQ(log[0].result, "Queue is empty — no pending tasks.");
    // An omitted optional argument is logged as null.
    EXPECT_EQ(log[1].args, (json{{"description", nullptr}, {"topic", "Read the parser"}}));
    EXPECT_EQ(log[2].args, (json{{"description", ""}, {"topic", "Check the lexer"}}));
    EXPECT_EQ(log[7].tool_name, "complete_task");
    EXPECT_EQ(log[7].args, (json{{"task_id", 99}}));
    EXPECT_EQ(log[7].result, "Task 99 not found.");
}

TEST(McpQueueTools, NoActiveProjectRefusesAndUnwritableQueueFileStillAnswers) {
    {
        // No prepare step, so there is no active project.
        TestService svc;
        McpClient mcp(svc.port());
        mcp.initialize();
        // Nothing would keep the task: refused, with where to make a project.
        const std::string refusal =
            "no active project: create one (POST /api/projects) or switch to one "
            "(POST /api/projects/{id}/switch), or open http://localhost:" +
            std::to_string(svc.port()) + "/; nothing was saved";
        EXPECT_EQ(mcp.call_text("enqueue", {{"topic", "In memory"}}), refusal);
        EXPECT_EQ(mcp.call_text("get_next_task"), refusal);
        EXPECT_EQ(mcp.call_text("complete_task", {{"task_id", 1}}), refusal);
        // The refused enqueue left nothing in memory either.
        EXPECT_TRUE(svc.state().queue().list(true).empty());
        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(svc.root() / "projects"))
            entries.push_back(e.path().filename());
        // The projects directory holds only pairing.json.
        EXPECT_EQ(entries, std::vector<std::string>{"pairing.json"}) << "no project, no queue file";
    }
    {
        // The project directory is a plain file: the save fails and the answer says so.
        TestService svc([](const fs::path& root) {
            with_active_project("p1")(root);
            // p1 is a plain file, so queue.json cannot be written under it.
            test::write_text(root / "projects/p1", "not a directory");
        });
        McpClient mcp(svc.port());
        mcp.initialize();
        const std::string not_saved =
            "Task queued (id:1): Kept in memory\nThe task is queued but failed to persist: ";
        // Only the prefix is compared, because the save error text follows it.
        EXPECT_EQ(
            mcp.call_text("enqueue", {{"topic", "Kept in memory"}}).substr(0, not_saved.size()),
            not_saved);
        const std::string taken =
            "[TASK:1] Kept in memory\nThe task is marked in progress but failed to persist: ";
        EXPECT_EQ(mcp.call_text("get_next_task").substr(0, taken.size()), taken);
        // The task exists in memory even though it was never saved.
        EXPECT_EQ(svc.state().queue().list(true).size(), 1u);
    }
}

}  // namespace
}  // namespace ekke
