// Writes land in the project the writer means or nowhere: refused without an active
// project and when the client names another project, saved even when the project's
// folder was removed, reported honestly when the save fails; and what went wrong with
// a project's files is told by its status route.
#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"
#include "vectordb/graph.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;
using test::McpClient;
using test::TestService;

// A request one test sends: method, target with any query string, and a JSON body; a null body
// means `send` sends no body at all.
struct Call {
    std::string method, target;
    json body;  // null: no body
};

// Picks the helper from the body: a null body goes through `http_request` with an empty body
// string, anything else through `http_json`; the headers reach either, which lets the header test
// name a project with `X-Ekke-Project`.
test::HttpResult send(uint16_t port, const Call& c, const test::HeaderList& headers = {}) {
    if (c.body.is_null()) return http_request(port, c.method, c.target, "", headers);
    return http_json(port, c.method, c.target, c.body, headers);
}

// Every file under `dir`, relative to it, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& dir) {
    // Maps each regular file's path, relative to `dir`, to its bytes, so a whole tree can be
    // compared with one `EXPECT_EQ`; directories are not entries, so an empty folder appearing or
    // going away leaves the map unchanged.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out[fs::relative(e.path(), dir).string()] = test::read_text(e.path());
    return out;
}

// Lays out a data root with empty folders for A and B and a manifest listing both with A active,
// so neither project has a graph or queue file yet.
void two_projects(const fs::path& root) {
    fs::create_directories(root / "projects/A");
    fs::create_directories(root / "projects/B");
    test::write_text(
        root / "projects/manifest.json",
        R"({"projects":[{"id":"A","name":"a","created_at":1},{"id":"B","name":"b","created_at":2}],"active_id":"A"})");
}

// Points every service these tests start at the fixture's fake model server, so the embedding
// requests each test causes can be counted.
class ProjectWrites : public ::testing::Test {
  protected:
    // The hook captures `this`, so the service built with it must end before the fixture; each
    // test's `TestService` is a local of the test body and does.
    std::function<void(app::ServiceConfig&)> on_ollama() {
        return [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama_.base_url(); };
    }
    // Counts every request the fake server has taken at `/api/embeddings` since the fixture was
    // made, so the number is cumulative over the whole test.
    size_t embed_calls() const { return ollama_.requests_to("/api/embeddings").size(); }
    fake::FakeOllama ollama_;
};

// Every graph and queue write on a fresh data root, by REST and by MCP.
const std::vector<Call> kRestWrites = {
    {"POST", "/api/vector-db/add-node", {{"context", "a note"}}},
    {"POST", "/api/vector-db/refresh-source", {{"node_id", 1}}},
    {"POST", "/api/vector-db/refresh-source", {{"node_id", 1}, {"files", json::array()}}},
    {"POST", "/api/vector-db/delete-node", {{"id", 1}}},
    {"POST", "/api/vector-db/clear-all", nullptr},
    {"POST", "/api/queue", {{"topic", "a task"}}},
    {"DELETE", "/api/queue/done", nullptr},
    {"POST", "/api/queue/reorder", {{"ids", {1}}}},
    {"DELETE", "/api/queue/1", nullptr},
    {"PATCH", "/api/queue/1", {{"topic", "renamed"}}},
    {"POST", "/api/queue/1/complete", nullptr},
};

// `get_next_task` is in this list, so the test expects it refused like the writes when no project
// is active.
const std::vector<std::pair<std::string, json>> kMcpWrites = {
    {"add_knowledge", {{"text", "a note"}}},
    {"save_inference", {{"topic", "why"}, {"content", "because"}}},
    {"save_plan", {{"title", "plan"}, {"content", "steps"}}},
    {"refresh_source", {{"node_id", 1}}},
    {"refresh_source", {{"node_id", 1}, {"files", json::array()}}},
    {"enqueue", {{"topic", "a task"}}},
    {"get_next_task", json::object()},
    {"complete_task", {{"task_id", 1}}},
};

// `TestService` gets no prepare step here, so the data root holds no manifest and no project is
// active.
TEST_F(ProjectWrites, WithoutAnActiveProjectEveryWriteIsRefusedAndNothingIsKept) {
    TestService svc({}, on_ollama());
    const uint16_t port = svc.port();
    // The expected refusal names the service's own port, so it can only be built once the port is
    // known.
    const std::string refusal =
        "no active project: create one (POST /api/projects) or switch to one (POST "
        "/api/projects/{id}/switch), "
        "or open http://localhost:" +
        std::to_string(port) + "/; nothing was saved";
    // Taken before any request, so the later comparison catches a file written by any of the
    // refused calls.
    const auto before = files_under(svc.root());

    // Node 1 and task 1 do not exist, yet each call must get the 409 refusal rather than a
    // not-found answer, so the refusal has to come before any id is looked up.
    for (const auto& c : kRestWrites) {
        auto r = send(port, c);
        EXPECT_EQ(r.status, 409u) << c.method << ' ' << c.target;
        EXPECT_EQ(r.body, refusal) << c.method << ' ' << c.target;
    }
    // The MCP session is initialized before any tool call; a refusal comes back as the tool's
    // text, not as an HTTP status.
    McpClient mcp(port);
    mcp.initialize();
    for (const auto& [tool, args] : kMcpWrites)
        EXPECT_EQ(mcp.call_text(tool, args), refusal) << tool << args;
    // Zero embedding requests shows that `add-node` and `add_knowledge` were refused before their
    // text was sent to the model server.
    EXPECT_EQ(embed_calls(), 0u) << "refused before any embedding";

    // Reads answer as before, on the empty graph and queue.
    EXPECT_EQ(http_request(port, "GET", "/api/vector-db/get-nodes").body, "[]");
    EXPECT_EQ(http_request(port, "GET", "/api/queue?include_done=true").body, "[]");
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/search", {{"query", "note"}, {"k", 3}}).body,
              "[]");
    // With no project active, the active-project route answers the JSON literal null.
    EXPECT_EQ(http_request(port, "GET", "/api/projects/active").body, "null");
    // A search through MCP must not answer with the refusal, so reads stay open while writes are
    // refused.
    EXPECT_EQ(mcp.call_text("search_context", {{"query", "note"}}).find("no active project"),
              std::string::npos);

    // Also holds for the data root itself: no manifest or project folder appeared.
    EXPECT_EQ(files_under(svc.root()), before) << "nothing written anywhere";
    // The in-memory graph and queue are empty too, so the refusals left nothing behind that a
    // later save could write.
    EXPECT_EQ(svc.state().graph->read()->size(), 0u);
    EXPECT_TRUE(svc.state().queue().list(true).empty());

    // A project made and switched to starts empty, and writes reach its files.
    auto made = http_json(port, "POST", "/api/projects", {{"name", "First"}});
    ASSERT_EQ(made.status, 201u);
    // The id from the creation reply names the folder under `projects/` where the saved files are
    // checked below.
    std::string id = made.json()["id"];
    ASSERT_EQ(http_request(port, "POST", "/api/projects/" + id + "/switch").status, 200u);
    EXPECT_EQ(http_request(port, "GET", "/api/vector-db/get-nodes").body, "[]");
    EXPECT_EQ(http_request(port, "GET", "/api/queue?include_done=true").body, "[]");
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/add-node", {{"context", "a note"}}).status,
              201u);
    // The first task in the new project gets id 1, so the queue was not carried over from
    // anywhere.
    EXPECT_EQ(mcp.call_text("enqueue", {{"topic", "a task"}}), "Task queued (id:1): a task");
    // The node is read back from disk, which proves it was saved and not only held in memory.
    EXPECT_EQ(vectordb::Graph::load_db(svc.root() / "projects" / id / "vectordb.bin")->size(), 1u);
    EXPECT_TRUE(fs::exists(svc.root() / "projects" / id / "queue.json"));
}

// A is active and its folder starts empty; the first `add-node` creates its graph file.
TEST_F(ProjectWrites, ARemovedProjectFolderIsMadeAgainBySavesAndSwitches) {
    TestService svc(two_projects, on_ollama());
    const uint16_t port = svc.port();
    const fs::path dir = svc.root() / "projects/A";
    ASSERT_EQ(http_json(port, "POST", "/api/vector-db/add-node", {{"context", "first"}}).status,
              201u);

    // The project folder is removed while the service runs, so the next save must make the folder
    // again; the file then holds 2 nodes because the first node was still in memory.
    fs::remove_all(dir);
    auto added = http_json(port, "POST", "/api/vector-db/add-node", {{"context", "second"}});
    EXPECT_EQ(added.status, 201u) << added.body;
    EXPECT_EQ(vectordb::Graph::load_db(dir / "vectordb.bin")->size(), 2u);

    // A `POST /api/queue` remakes the folder after one removal; the folder is then removed again
    // so that only the switch away can write A's files.
    fs::remove_all(dir);
    ASSERT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "task"}}).status, 201u);
    fs::remove_all(dir);
    auto away = http_request(port, "POST", "/api/projects/B/switch");
    EXPECT_EQ(away.status, 200u) << away.body;
    // Switching to B saved A into a folder made once more, and the graph file still holds both
    // nodes.
    EXPECT_EQ(vectordb::Graph::load_db(dir / "vectordb.bin")->size(), 2u);
    // Switching back loads A from disk: 2 nodes and 1 task show that the switch away wrote both
    // the graph and the queue.
    ASSERT_EQ(http_request(port, "POST", "/api/projects/A/switch").status, 200u);
    EXPECT_EQ(svc.state().graph->read()->size(), 2u);
    EXPECT_EQ(svc.state().queue().list(true).size(), 1u);
}

// A directory where the file goes makes the final rename fail, whoever runs the test.
TEST_F(ProjectWrites, AFailedSaveSaysTheChangeIsKeptInMemoryAndNotSaved) {
    // One active project, p1, whose folder receives the graph and queue files.
    TestService svc(test::one_active_project, on_ollama());
    const uint16_t port = svc.port();
    const fs::path dir = svc.root() / "projects/p1";
    // The first node gets id 1 and no warnings, which the cases below rely on.
    ASSERT_EQ(http_json(port, "POST", "/api/vector-db/add-node", {{"context", "kept"}}).body,
              R"({"ids":[1],"warnings":[]})");
    // Tasks 1 and 2 exist before the files are replaced.
    ASSERT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "one"}}).status, 201u);
    ASSERT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "two"}}).status, 201u);
    // Each saved file is swapped for a directory of the same name that has a child in it.
    fs::remove(dir / "vectordb.bin");
    fs::remove(dir / "queue.json");
    fs::create_directories(dir / "vectordb.bin/in-the-way");
    fs::create_directories(dir / "queue.json/in-the-way");

    // Traced in order: the graph gains node 2 and then loses it, so it ends at 1 node; the queue
    // gains task 3, task 1 is completed and then cleared as done, and task 3 is deleted, which
    // leaves only task 2.
    const std::vector<std::pair<Call, std::string>> cases = {
        {{"POST", "/api/vector-db/add-node", {{"context", "new"}}}, "Added node(s) 2"},
        {{"POST", "/api/vector-db/refresh-source", {{"node_id", 1}, {"files", json::array()}}},
         "Refreshed node 1"},
        {{"POST", "/api/vector-db/delete-node", {{"id", 2}}}, "Deleted node 2"},
        {{"POST", "/api/queue", {{"topic", "three"}}}, "Queued task 3"},
        {{"PATCH", "/api/queue/1", {{"topic", "first"}}}, "Updated task 1"},
        {{"POST", "/api/queue/reorder", {{"ids", {2, 1}}}}, "Reordered the queue"},
        {{"POST", "/api/queue/1/complete", nullptr}, "Completed task 1"},
        {{"DELETE", "/api/queue/done", nullptr}, "Cleared the done tasks"},
        {{"DELETE", "/api/queue/3", nullptr}, "Deleted task 3"},
    };
    for (const auto& [c, done] : cases) {
        auto r = send(port, c);
        EXPECT_EQ(r.status, 500u) << c.target;
        // `rfind(prefix, 0) == 0` is a starts-with test: the body opens with what was done, then
        // the OS reason.
        EXPECT_EQ(r.body.rfind(done + " in memory but not saved: ", 0), 0u) << r.body;
        EXPECT_NE(r.body.find("Is a directory"), std::string::npos) << r.body;
        EXPECT_TRUE(r.body.ends_with(
            ". It is kept and written by the next save that succeeds; do not repeat the request."))
            << r.body;
    }
    EXPECT_EQ(svc.state().graph->read()->size(), 1u) << "the changes held in memory";
    // Only task 2 is left, as traced for the cases above.
    ASSERT_EQ(svc.state().queue().list(true).size(), 1u);
    // Clearing needs a backup of what memory holds, which cannot be saved either: refused,
    // and nothing changes.
    auto cleared = send(port, {"POST", "/api/vector-db/clear-all", nullptr});
    // The refused clear answers 500, like the failed saves.
    EXPECT_EQ(cleared.status, 500u);
    EXPECT_TRUE(cleared.body.starts_with("Could not take a backup before clearing the graph: "))
        << cleared.body;
    // Still 1 node: the refused clear removed nothing from memory.
    EXPECT_EQ(svc.state().graph->read()->size(), 1u);

    // Out of the way again: the next write saves everything memory holds.
    fs::remove_all(dir / "vectordb.bin");
    // With both files free again, the next write of each kind can save.
    fs::remove_all(dir / "queue.json");
    // The clear now succeeds, because its backup can be written.
    ASSERT_EQ(send(port, {"POST", "/api/vector-db/clear-all", nullptr}).status, 200u);
    ASSERT_EQ(http_json(port, "POST", "/api/vector-db/add-node", {{"context", "after"}}).status,
              201u);
    ASSERT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "after"}}).status, 201u);
    // One node on disk: the graph was emptied by the clear, then got the note added after it.
    EXPECT_EQ(vectordb::Graph::load_db(dir / "vectordb.bin")->size(), 1u);
    // Two tasks on disk: task 2, held only in memory while saves failed, plus the one added after.
    // This shows the next successful save writes all that memory holds.
    EXPECT_EQ(json::parse(test::read_text(dir / "queue.json"))["tasks"].size(), 2u);
}

// B gets a graph file and a queue file that cannot be parsed. A gets a file whose name carries a
// set-aside suffix and stamp, as though left by an earlier run.
TEST_F(ProjectWrites, StatusTellsOfFilesSetAsideAndOfReadOnlyProjects) {
    TestService svc(
        [](const fs::path& root) {
            two_projects(root);
            test::write_text(root / "projects/B/vectordb.bin", "not a graph");
            test::write_text(root / "projects/B/queue.json", "{not a queue");
            test::write_text(root / "projects/A/vectordb.bin.unreadable-1700000000000",
                             "from an earlier run");
        },
        on_ollama());
    const uint16_t port = svc.port();
    auto unknown = http_request(port, "GET", "/api/projects/nope/status");
    // An unknown project id is answered with 404 and a plain-text body.
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "Project not found");

    // Switching to B loads its files, and each unreadable one is set aside under a new name.
    ASSERT_EQ(http_request(port, "POST", "/api/projects/B/switch").status, 200u);
    json b = http_request(port, "GET", "/api/projects/B/status").json();
    EXPECT_EQ(b["id"], "B");
    EXPECT_EQ(b["active"], true);
    EXPECT_EQ(b["read_only"], false);
    EXPECT_TRUE(b["read_only_reason"].is_null());
    ASSERT_EQ(b["set_aside"].size(), 2u) << b;
    ASSERT_EQ(b["what_to_do"].size(), 2u) << b;
    // The expected bytes are keyed by file name, because the loop does not rely on the order of
    // `set_aside`.
    std::map<std::string, std::string> bytes = {{"vectordb.bin", "not a graph"},
                                                {"queue.json", "{not a queue"}};
    // `what_to_do[i]` is checked against `set_aside[i]`, so the two arrays are expected in the
    // same order.
    for (size_t i = 0; i < 2; ++i) {
        const json& f = b["set_aside"][i];
        fs::path file = f["file"].get<std::string>(), kept = f["kept_as"].get<std::string>();
        EXPECT_EQ(file.parent_path(), svc.root() / "projects/B");
        // The kept copy holds the original bytes, so setting a file aside moves it without
        // rewriting it.
        EXPECT_EQ(test::read_text(kept), bytes.at(file.filename().string())) << kept;
        EXPECT_TRUE(f["why"].is_string() && !f["why"].get<std::string>().empty()) << f;
        // Each `at` must be later than the stamp in A's leftover file name.
        EXPECT_GT(f["at"].get<uint64_t>(), 1700000000000u);
        EXPECT_NE(b["what_to_do"][i].get<std::string>().find(kept.string()), std::string::npos)
            << b["what_to_do"][i];
    }

    // A is not active, yet its status still reports the leftover found in its folder.
    json a = http_request(port, "GET", "/api/projects/A/status").json();
    EXPECT_EQ(a["active"], false);
    ASSERT_EQ(a["set_aside"].size(), 1u);
    // For a leftover, `at` is the stamp from its file name, and `file` is the name without the
    // suffix.
    EXPECT_EQ(a["set_aside"][0]["at"], 1700000000000u);
    EXPECT_EQ(a["set_aside"][0]["file"], (svc.root() / "projects/A/vectordb.bin").string());
    EXPECT_TRUE(a["set_aside"][0]["why"].is_null()) << "set aside by an earlier run";
    // The manifest entries keep their three keys.
    EXPECT_EQ(http_request(port, "GET", "/api/projects/active").body,
              R"({"id":"B","name":"b","created_at":2})");
}

// A's queue file is a directory, so it cannot be read when the service starts with A active.
TEST_F(ProjectWrites, StatusTellsWhyAProjectIsReadOnly) {
    TestService svc(
        [](const fs::path& root) {
            two_projects(root);
            fs::create_directories(root / "projects/A/queue.json/in-the-way");
        },
        on_ollama());
    json a = http_request(svc.port(), "GET", "/api/projects/A/status").json();
    EXPECT_EQ(a["active"], true);
    EXPECT_EQ(a["read_only"], true);
    // The reason names the file's full path, then the OS error text.
    EXPECT_EQ(a["read_only_reason"], (svc.root() / "projects/A/queue.json").string() +
                                         " could not be read: Is a directory (os error 21)");
    ASSERT_EQ(a["what_to_do"].size(), 1u);
    EXPECT_NE(a["what_to_do"][0].get<std::string>().find("readable"), std::string::npos);
    // B's status reports writable even though B is not the loaded project.
    EXPECT_EQ(http_request(svc.port(), "GET", "/api/projects/B/status").json()["read_only"], false);
}

// Both projects get data, so a write that lands in the wrong project would show up in the sizes
// checked below.
TEST_F(ProjectWrites, AWriteNamingAnotherProjectIsRefused) {
    TestService svc(two_projects, on_ollama());
    const uint16_t port = svc.port();
    // The header names the project the client believes is active.
    const test::HeaderList as_a = {{"X-Ekke-Project", "A"}};
    // The same node and task ids in both projects.
    for (const char* project : {"B", "A"}) {
        ASSERT_EQ(
            http_request(port, "POST", std::string("/api/projects/") + project + "/switch").status,
            200u);
        for (const char* text : {"one", "two"}) {
            ASSERT_EQ(http_json(port, "POST", "/api/vector-db/add-node",
                                {{"context", std::string(project) + text}})
                          .status,
                      201u);
            ASSERT_EQ(
                http_json(port, "POST", "/api/queue", {{"topic", std::string(project) + text}})
                    .status,
                201u);
        }
    }
    // Traced against A, which holds nodes 1 and 2 and tasks 1 and 2: after task 3 is added, task 2
    // is completed and cleared, and tasks 1 and 3 are deleted, the queue is empty; the final
    // `clear-all` empties the graph.
    const std::vector<Call> writes = {
        {"POST", "/api/vector-db/add-node", {{"context", "more"}}},
        {"POST", "/api/vector-db/refresh-source", {{"node_id", 1}, {"files", json::array()}}},
        {"POST", "/api/vector-db/delete-node", {{"id", 1}}},
        {"POST", "/api/queue", {{"topic", "more"}}},
        {"PATCH", "/api/queue/2", {{"topic", "renamed"}}},
        {"POST", "/api/queue/reorder", {{"ids", {2, 1}}}},
        {"POST", "/api/queue/2/complete", nullptr},
        {"DELETE", "/api/queue/done", nullptr},
        {"DELETE", "/api/queue/1", nullptr},
        {"DELETE", "/api/queue/3", nullptr},
        {"POST", "/api/vector-db/clear-all", nullptr},
    };
    // Naming the active project: written as without the header.
    for (const auto& c : writes) {
        auto r = send(port, c, as_a);
        // Any 2xx status passes, since the writes answer with different success codes.
        EXPECT_LT(r.status, 300u) << c.target << ": " << r.body;
    }
    EXPECT_EQ(svc.state().graph->read()->size(), 0u);
    EXPECT_TRUE(svc.state().queue().list(true).empty());

    // Another client switches to B; the page still showing A writes nothing there.
    ASSERT_EQ(http_request(port, "POST", "/api/projects/B/switch").status, 200u);
    // Taken after the switch to B, so the switch's own save of A is in the snapshot, and only the
    // refused writes could change it.
    const auto disk = files_under(svc.root() / "projects");
    for (const auto& c : writes) {
        auto r = send(port, c, as_a);
        EXPECT_EQ(r.status, 409u) << c.target;
        // The refusal names both the active project and the one in the header.
        EXPECT_EQ(r.body, "the active project is B, not A; nothing was written") << c.target;
    }
    EXPECT_EQ(files_under(svc.root() / "projects"), disk);
    // B still holds its nodes 1 and 2 and its tasks, untouched.
    EXPECT_EQ(svc.state().graph->read()->size(), 2u);
    ASSERT_EQ(svc.state().queue().list(true).size(), 2u);
    // B's first task keeps the topic "B" + "one".
    EXPECT_EQ(svc.state().queue().list(true)[0].topic, "Bone");
    // Five embeddings: two `add-node` calls per project during setup, plus the "more" note added
    // while A was active.
    EXPECT_EQ(embed_calls(), 5u) << "the refused add-node embedded nothing";

    // Settings are not project writes; without the header a write goes to the active project.
    EXPECT_EQ(
        http_json(port, "POST", "/api/vector-db/chunk-config", {{"chunk_size", 100}}, as_a).status,
        200u);
    // With no header, the write goes to B, which is active, so B drops to 1 node.
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/delete-node", {{"id", 1}}).status, 200u);
    EXPECT_EQ(svc.state().graph->read()->size(), 1u);
    // A header that names the active project, B, is accepted.
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/delete-node", {{"id", 2}},
                        {{"X-Ekke-Project", "B"}})
                  .status,
              200u);
    EXPECT_EQ(svc.state().graph->read()->size(), 0u);
}

}  // namespace
}  // namespace ekke
