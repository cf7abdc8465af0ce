/*
 * Integration tests for the dashboard routes that list notes whose file references no longer
 * match, and that let a caller re-check, repoint or remove those references. Each test writes
 * files under the service's root, adds notes through POST /api/vector-db/add-node, then edits or
 * deletes the files. It then checks what GET /api/dashboard/review reports for each file and each
 * reference: its state, the file's current lines and the saved copy. The fixture starts a
 * TestService with one active project and a fake Ollama for embeddings. Its helpers wrap the
 * routes and record a failure through EXPECT when the status is wrong.
 */
#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "store/ref_copies.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

// One active project "p1" embedding through a fake Ollama; notes are added through the
// REST routes, so their references are hashed and copied as any client's would be.
struct ReviewTest : ::testing::Test {
    // Declared before svc, so it is built before the service that uses its URL and destroyed after
    // it.
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    void SetUp() override {
        // The first callback seeds the data root with one active project; the second points the
        // Ollama endpoint at the fake.
        svc = std::make_unique<test::TestService>(
            [](const fs::path& root) { test::one_active_project(root); },
            [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); });
        port = svc->port();
    }
    std::string file(const std::string& name) { return (svc->root() / name).string(); }
    // `files` is a JSON array of reference objects or "path:line" strings. The helper returns the
    // first entry of the "ids" array in the 201 answer.
    uint64_t add(const std::string& text, json files) {
        auto res = http_json(port, "POST", "/api/vector-db/add-node",
                             {{"context", text}, {"files", std::move(files)}});
        EXPECT_EQ(res.status, 201u) << res.body;
        return res.json()["ids"][0];
    }
    json review() {
        auto res = http_request(port, "GET", "/api/dashboard/review");
        EXPECT_EQ(res.status, 200u) << res.body;
        return res.json();
    }
    json edit_refs(json edits) {
        auto res = http_json(port, "POST", "/api/dashboard/review/refs", {{"edits", edits}});
        EXPECT_EQ(res.status, 200u) << res.body;
        return res.json();
    }
    // The review's entry for `path`, or null.
    static json file_entry(const json& r, const std::string& path) {
        // Scans the "files" array in order and returns the first entry whose path matches. It
        // returns JSON null when none does, so callers can test is_null().
        for (const auto& f : r["files"])
            if (f["path"] == path) return f;
        return nullptr;
    }
};

TEST_F(ReviewTest, StaleReferenceShowsCopyAndCurrentLinesAndEditingMakesItFresh) {
    // Line numbers are 1-based: line_start 2 to line_end 3 covers "two" and "three".
    test::write_text(file("src.txt"), "one\ntwo\nthree\nfour\n");
    uint64_t id =
        add("two then three", {{{"path", file("src.txt")}, {"line_start", 2}, {"line_end", 3}}});
    // Has no file references, so it never appears in the list of files. It is used later to check
    // that edit-node keeps the first note's links.
    uint64_t other = add("unrelated note", json::array());
    test::write_text(file("src.txt"), "one\nTWO\nthree\nfour\n");

    json r = review();
    EXPECT_EQ(r["stale"], 1);
    json src = file_entry(r, file("src.txt"));
    ASSERT_FALSE(src.is_null()) << r.dump();
    EXPECT_TRUE(src["exists"]);
    ASSERT_EQ(src["refs"].size(), 1u);
    const json& ref = src["refs"][0];
    EXPECT_EQ(ref["node_id"], id);
    EXPECT_EQ(ref["state"], "STALE");
    EXPECT_EQ(ref["context"], "two then three");
    // "current" holds the file's lines now and "copy" the lines saved when the reference was
    // hashed. Both are joined with '\n' and have no trailing newline.
    EXPECT_EQ(ref["current"]["lines"], "TWO\nthree");
    EXPECT_EQ(ref["copy"]["lines"], "two\nthree");

    // Editing the note re-embeds it in place and re-hashes its reference.
    size_t nodes = svc->graph().read()->size();
    // edit-node replaces the text of node `id`. The node count is compared before and after, and
    // the node is looked up again by the same id.
    auto edited =
        http_json(port, "POST", "/api/vector-db/edit-node",
                  {{"node_id", id}, {"text", std::string(3000, 'x') + " TWO then three, checked"}});
    ASSERT_EQ(edited.status, 200u) << edited.body;
    EXPECT_EQ(svc->graph().read()->size(), nodes) << "a long text stays one node";
    {
        auto g = svc->graph().read();
        const auto* node = g->find(id);
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(node->context.ends_with(" TWO then three, checked"));
        EXPECT_NE(std::ranges::find(node->linked, other), node->linked.end()) << "links kept";
    }
    // After the edit the reference's hash matches the file again, so the file leaves the list
    // entirely.
    EXPECT_TRUE(file_entry(review(), file("src.txt")).is_null());
    json detail = http_request(port, "GET", "/api/dashboard/nodes/" + std::to_string(id)).json();
    EXPECT_EQ(detail["refs"][0]["state"], "fresh");
    json found = http_request(port, "GET", "/api/dashboard/nodes?q=checked").json();
    EXPECT_EQ(found["total"], 1) << "the keyword index follows the edit";
    EXPECT_EQ(found["items"][0]["id"], id);

    // The copy now holds the lines the edited note was checked against.
    test::write_text(file("src.txt"), "one\n2\nthree\nfour\n");
    EXPECT_EQ(file_entry(review(), file("src.txt"))["refs"][0]["copy"]["lines"], "TWO\nthree");
}

TEST_F(ReviewTest, MissingStaysMissingWhenReviewedAndCanBeRepointedOrRemoved) {
    test::write_text(file("gone.txt"), "a\nb\n");
    test::write_text(file("src.txt"), "one\ntwo\n");
    // Two references. gone.txt exists when the note is added, so its reference is hashed and
    // copied; never.txt was never written.
    uint64_t id =
        add("about b", {{{"path", file("gone.txt")}, {"line_start", 2}, {"line_end", 2}},
                        {{"path", file("never.txt")}, {"line_start", 1}, {"line_end", 1}}});
    fs::remove(file("gone.txt"));

    json r = review();
    // Both references count as missing: the one to the deleted file and the one to the file that
    // never existed.
    EXPECT_EQ(r["missing"], 2);
    json gone = file_entry(r, file("gone.txt"));
    ASSERT_FALSE(gone.is_null());
    EXPECT_FALSE(gone["exists"]);
    EXPECT_EQ(gone["refs"][0]["state"], "MISSING");
    EXPECT_TRUE(gone["refs"][0]["current"].is_null());
    EXPECT_EQ(gone["refs"][0]["copy"]["lines"], "b") << "the copy outlives the file";
    json never = file_entry(r, file("never.txt"));
    ASSERT_FALSE(never.is_null()) << "a never-hashed reference to a file that is not there";
    // STALE and MISSING are reported in upper case, while fresh and unhashed are lower case.
    EXPECT_EQ(never["refs"][0]["state"], "unhashed");

    json target = {{"node_id", id}, {"path", file("gone.txt")}, {"line_start", 2}, {"line_end", 2}};
    // An edit without "action" re-checks the reference where it is. The file is still absent, so
    // the reference stays MISSING and is counted, not dropped.
    json reviewed = edit_refs({target});
    EXPECT_EQ(reviewed["fresh"], 0);
    EXPECT_EQ(reviewed["missing"], 1);
    EXPECT_EQ(reviewed["results"][0]["state"], "MISSING");
    EXPECT_FALSE(file_entry(review(), file("gone.txt")).is_null()) << "still listed";

    json repoint = target;
    repoint["action"] = "repoint";
    repoint["to"] = file("src.txt") + ":2";
    json remove = {{"node_id", id},
                   {"path", file("never.txt")},
                   {"line_start", 1},
                   {"line_end", 1},
                   {"action", "remove"}};
    // Node 999 does not exist. That edit is counted under not_found while the other two in the
    // batch still apply.
    json ghost = {{"node_id", 999}, {"path", file("src.txt")}};
    json done = edit_refs({repoint, remove, ghost});
    EXPECT_EQ(done["fresh"], 1);
    EXPECT_EQ(done["removed"], 1);
    EXPECT_EQ(done["not_found"], 1);
    EXPECT_EQ(done["results"][0]["ref"]["path"], file("src.txt"));
    // The repointed reference is fresh and the unhashed one was removed, so no file is listed any
    // more.
    EXPECT_EQ(review()["files"], json::array());
    auto refs = svc->graph().read()->find(id)->file_refs;
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].line_start, 2u);

    // Malformed requests are refused by the body decoder; a relative path as the caller's
    // own mistake in a well-formed request.
    for (const json& bad :
         {json{{"edits", 1}}, json{{"edits", {{{"node_id", id}}}}},
          json{{"edits", {{{"node_id", id}, {"path", "x"}, {"action", "drop"}}}}}})
        EXPECT_EQ(http_json(port, "POST", "/api/dashboard/review/refs", bad).status, 422u)
            << bad.dump();
    // This request decodes, because every field is valid JSON of the right type. Its relative
    // target path is then refused with 400. The check after it shows the whole batch left the
    // references as they were.
    json relative = {{"node_id", id}, {"path", file("src.txt")}, {"line_start", 2},
                     {"line_end", 2}, {"action", "repoint"},     {"to", "relative.txt"}};
    EXPECT_EQ(http_json(port, "POST", "/api/dashboard/review/refs", {{"edits", {relative}}}).status,
              400u);
    EXPECT_EQ(svc->graph().read()->find(id)->file_refs, refs) << "a refused call changes nothing";
}

// A copy is found by the reference's hash: a node that gets the id of a deleted one never
// shows the deleted note's lines.
TEST_F(ReviewTest, ReusedNodeIdNeverInheritsAnOldCopy) {
    test::write_text(file("src.txt"), "old line\n");
    // A reference given in the "path:line" form.
    uint64_t first = add("old", {file("src.txt") + ":1"});
    // delete-node takes the node's id under "id", where edit-node takes "node_id".
    ASSERT_EQ(http_json(port, "POST", "/api/vector-db/delete-node", {{"id", first}}).status, 200u);
    test::write_text(file("src.txt"), "new line\n");
    uint64_t second = add("new", {file("src.txt") + ":1"});
    // The deleted id is handed out again, which is the case this test depends on.
    ASSERT_EQ(second, first);
    // A third change makes the second note's reference stale. Its copy must be the second note's
    // lines, not the first note's.
    test::write_text(file("src.txt"), "newer line\n");
    json ref = file_entry(review(), file("src.txt"))["refs"][0];
    EXPECT_EQ(ref["copy"]["lines"], "new line");
    // The deleted note's copy is gone from the file at the next write.
    auto copies = store::read_ref_copies(svc->root() / "projects/p1");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].lines, "new line");
}

}  // namespace
}  // namespace ekke
