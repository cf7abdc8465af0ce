/*
 * Drives the project trash over HTTP. Deleting a project moves its folder out of projects/ into a
 * trash listed by GET /api/projects/trash, and restoring an entry by name brings back its record,
 * graph and queue. A second test plants, inside the trash, a symlink shaped like an entry that
 * points at a folder outside it. Restore must answer 404 for that link, for traversal names in
 * plain and percent-encoded forms and for names that are not entries, and leave the trash, the
 * manifest and the outside folder as they were.
 */
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "route_cases.hpp"
#include "store/trash.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;
using test::TestService;

// A failed create is recorded, and at then throws because the answer has no id.
std::string create(uint16_t port, const std::string& name) {
    auto res = http_json(port, "POST", "/api/projects", {{"name", name}});
    EXPECT_EQ(res.status, 201u) << res.body;
    return res.json().at("id");
}

TEST(TrashRoutes, ADeletedProjectIsListedAndRestoredWithItsGraphAndQueue) {
    TestService svc;
    uint16_t port = svc.port();
    std::string a = create(port, "Research"), b = create(port, "Other");
    // Switching to a makes it active, so the node and task below are written into a.
    ASSERT_EQ(http_request(port, "POST", "/api/projects/" + a + "/switch").status, 200u);
    vectordb::Node node;
    node.id = 1;
    node.embed = {1.0f, 0.0f};
    node.context = "zebras graze at dawn";
    node.topics = {"knowledge"};
    svc.graph().write()->put(1, node);
    ASSERT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "count the zebras"}}).status, 201u);
    // Switching away saves a and makes b active, so the project deleted next is not the active
    // one.
    ASSERT_EQ(http_request(port, "POST", "/api/projects/" + b + "/switch").status, 200u);

    // An empty trash answers the literal "[]".
    EXPECT_EQ(http_request(port, "GET", "/api/projects/trash").body, "[]");
    auto deleted = http_request(port, "DELETE", "/api/projects/" + a);
    EXPECT_EQ(deleted.status, 204u);
    EXPECT_EQ(deleted.body, "");
    EXPECT_FALSE(fs::exists(svc.root() / "projects" / a));

    auto listed = http_request(port, "GET", "/api/projects/trash");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    json trash = listed.json();
    ASSERT_EQ(trash.size(), 1u) << listed.body;
    // The raw body must begin with the name key, so the fields keep the order of the trash record.
    EXPECT_EQ(listed.body.find(R"([{"name":")"), 0u) << "keys in record order";
    std::string name = trash[0]["name"];
    EXPECT_EQ(trash[0]["id"], a);
    EXPECT_EQ(trash[0]["project_name"], "Research");
    // An entry expires kTrashKeepMs after its deletion time.
    EXPECT_EQ(trash[0]["expires_at_ms"].get<uint64_t>(),
              trash[0]["deleted_at_ms"].get<uint64_t>() + store::kTrashKeepMs);
    EXPECT_GT(trash[0]["bytes"].get<uint64_t>(), 0u);

    // Restore takes the entry's name in the trash, not the project id.
    auto restored = http_request(port, "POST", "/api/projects/trash/" + name + "/restore");
    ASSERT_EQ(restored.status, 201u) << restored.body;
    EXPECT_EQ(restored.json()["id"], a);
    EXPECT_EQ(restored.json()["name"], "Research");
    EXPECT_EQ(http_request(port, "GET", "/api/projects/trash").body, "[]");
    EXPECT_EQ(http_request(port, "GET", "/api/projects").json().size(), 2u);

    // Switching to the restored project loads its graph and queue from the restored files.
    ASSERT_EQ(http_request(port, "POST", "/api/projects/" + a + "/switch").status, 200u);
    EXPECT_EQ(svc.state().graph->read()->at(1).context, "zebras graze at dawn");
    json tasks = http_request(port, "GET", "/api/queue").json();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["topic"], "count the zebras");
    // The keyword search finds the restored note as well.
    json found = http_request(port, "GET", "/api/dashboard/nodes?q=zebras").json();
    EXPECT_EQ(found["total"], 1) << found.dump();
}

// Names that are not one plain entry of the trash reach nothing, however they are spelled.
TEST(TrashRoutes, HostileNamesAnswer404AndTouchNothing) {
    TestService svc;
    uint16_t port = svc.port();
    std::string a = create(port, "A");
    create(port, "B");
    ASSERT_EQ(http_request(port, "DELETE", "/api/projects/" + a).status, 204u);
    std::string name = http_request(port, "GET", "/api/projects/trash").json()[0]["name"];
    // An entry-shaped link to a folder outside the trash.
    test::write_text(svc.root() / "outside/vectordb.bin", "not in the trash");
    // "s-5" is shaped like a trash entry but links to a folder outside the trash.
    fs::create_directory_symlink(svc.root() / "outside", store::trash_dir(svc.root()) / "s-5");

    const std::string trash_before = http_request(port, "GET", "/api/projects/trash").body;
    const std::string manifest_before = test::read_text(svc.root() / "projects/manifest.json");
    // Parent-directory and slash forms, plain and encoded; the planted link; a name absent from
    // the trash; the project id; and the trash folder's own name.
    const std::string hostile[] = {
        "..",
        "%2e%2e",
        "%2E%2E",
        "..%2F..%2Foutside",
        "%2F",
        name + "%2F..",
        name + "%2f.",
        "%2e%2e%2fprojects",
        "s-5",
        "nope-1",
        a,
        ".trash",
    };
    std::vector<test::RouteCase> cases;
    // Every name expects the same 404 and the same message, so no answer tells one kind of name
    // from another.
    for (const auto& h : hostile)
        cases.push_back({"POST", "/api/projects/trash/" + h + "/restore", nullptr, 404,
                         "Trash entry not found"});
    test::expect_route_cases(port, cases);

    // Nothing moved: same trash listing, same manifest, untouched outside file, and the link and
    // the real entry are both still there.
    EXPECT_EQ(http_request(port, "GET", "/api/projects/trash").body, trash_before);
    EXPECT_EQ(test::read_text(svc.root() / "projects/manifest.json"), manifest_before);
    EXPECT_EQ(test::read_text(svc.root() / "outside/vectordb.bin"), "not in the trash");
    EXPECT_TRUE(fs::is_symlink(store::trash_dir(svc.root()) / "s-5"));
    EXPECT_TRUE(fs::is_directory(store::trash_dir(svc.root()) / name));
}

}  // namespace
}  // namespace ekke
