/*
 * Damages files of project B in several ways, then switches, writes and restarts to check that the
 * user's bytes are never overwritten or lost. A file that decodes badly is set aside under a name
 * starting with its own. A path that cannot be read at all refuses the switch, or, if B is already
 * active at start, makes B read-only. The remaining tests cover an unparsable manifest, manifest
 * ids that escape the projects directory, and removal of leftover temp files, which is limited to
 * one name pattern.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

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
using test::TestService;

// Project A's queue holds one task, so a test can see that A, and not B, is the loaded project.
const std::string kQueueA =
    R"({"tasks":[{"id":1,"topic":"kept in A","description":null,"status":"pending","created_at":1,"completed_at":null}],"next_id":2})";

// active is spliced into the JSON as the active_id string. A gets kQueueA; B starts as an empty
// directory.
void write_manifest(const fs::path& root, const std::string& active) {
    test::write_text(
        root / "projects/manifest.json",
        R"({"projects":[{"id":"A","name":"a","created_at":1},{"id":"B","name":"b","created_at":2}],"active_id":")" +
            active + "\"}");
    test::write_text(root / "projects/A/queue.json", kQueueA);
    fs::create_directories(root / "projects/B");
}

std::string three_node_graph() {
    vectordb::Graph g;
    for (const char* text : {"one", "two", "three"})
        g.add_node({1.0f, 0.0f}, text, {"knowledge"}, {}, 5);
    return vectordb::encode_graph(g);
}

// One damaged file of project B and whether it can be read at all.
struct Damage {
    const char* label;
    const char* file;   // in projects/B
    std::string bytes;  // what the user had there
    bool as_directory;  // the path is a directory holding `bytes` in "keep": unreadable
};

std::vector<Damage> damages() {
    std::string graph = three_node_graph();
    return {
        {"truncated graph", "vectordb.bin", graph.substr(0, graph.size() - 7), false},
        {"undecodable queue", "queue.json", R"({"tasks":[{"id":1}],"next_id":)", false},
        {"unreadable graph", "vectordb.bin", "graph bytes", true},
        {"unreadable queue", "queue.json", "queue bytes", true},
    };
}

void lay_out(const fs::path& root, const Damage& d) {
    fs::path path = root / "projects/B" / d.file;
    if (d.as_directory) {
        test::write_text(path / "keep", d.bytes);
    } else {
        test::write_text(path, d.bytes);
    }
}

// The user's bytes are still on disk: in place, or set aside next to it.
bool original_kept(const fs::path& root, const Damage& d) {
    fs::path dir = root / "projects/B";
    if (d.as_directory)
        return fs::is_directory(dir / d.file) && test::read_text(dir / d.file / "keep") == d.bytes;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(d.file, 0) != 0) continue;
        if (entry.is_regular_file() && test::read_text(entry.path()) == d.bytes) return true;
    }
    return false;
}

// A null active project is returned as an empty string.
std::string active_id(uint16_t port) {
    json active = http_request(port, "GET", "/api/projects/active").json();
    return active.is_null() ? "" : active["id"].get<std::string>();
}

// One queue add, then one node add; statuses and bodies keep that order.
void write_something(uint16_t port, std::vector<unsigned>& statuses,
                     std::vector<std::string>& bodies) {
    auto q = http_json(port, "POST", "/api/queue", {{"topic", "new task"}});
    auto n = http_json(port, "POST", "/api/vector-db/add-node", {{"context", "a new note"}});
    statuses = {q.status, n.status};
    bodies = {q.body, n.body};
}

// A fake Ollama gives add-node an embedder to call. on_ollama points a service's config at it.
class LoadFailures : public ::testing::Test {
  protected:
    std::function<void(app::ServiceConfig&)> on_ollama() {
        return [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama_.base_url(); };
    }
    fake::FakeOllama ollama_;
};

// A path that is a directory refuses the switch with 503, naming the path and saying A stays
// active; A's queue is still loaded. A file that only fails to decode lets the switch succeed and
// logs its own line. In every case, switching back to A leaves the user's bytes on disk.
TEST_F(LoadFailures, SwitchAwayAndBackKeepsTheFile) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.label);
        // The comma operator runs write_manifest and then lay_out.
        TestService svc([&](const fs::path& root) { write_manifest(root, "A"), lay_out(root, d); },
                        on_ollama());
        auto to_b = http_request(svc.port(), "POST", "/api/projects/B/switch");
        if (d.as_directory) {
            EXPECT_EQ(to_b.status, 503u);
            EXPECT_NE(to_b.body.find("projects/B/" + std::string(d.file) +
                                     " could not be read: Is a directory"),
                      std::string::npos)
                << to_b.body;
            EXPECT_NE(to_b.body.find("the active project is unchanged"), std::string::npos)
                << to_b.body;
            EXPECT_EQ(active_id(svc.port()), "A");
            EXPECT_EQ(svc.state().queue().list(true).at(0).topic, "kept in A");
        } else {
            EXPECT_EQ(to_b.status, 200u) << to_b.body;
            // The graph keeps its stated line (with where the file was kept); the queue has its
            // own.
            std::string line = std::string(d.file) == "vectordb.bin"
                                   ? "Failed to load vector DB at "
                                   : "Could not decode ";
            EXPECT_NE(svc.stderr_text().find(line), std::string::npos) << svc.stderr_text();
        }
        EXPECT_EQ(http_request(svc.port(), "POST", "/api/projects/A/switch").status, 200u);
        EXPECT_TRUE(original_kept(svc.root(), d));
    }
}

// The switch result is ignored. In the directory cases it was refused, so these writes go to A. In
// the decode cases they go to B after its damaged file was set aside. Either way both writes
// succeed and the original bytes survive.
TEST_F(LoadFailures, WritesNeverReplaceTheFile) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.label);
        TestService svc([&](const fs::path& root) { write_manifest(root, "A"), lay_out(root, d); },
                        on_ollama());
        (void)http_request(svc.port(), "POST", "/api/projects/B/switch");
        std::vector<unsigned> statuses;
        std::vector<std::string> bodies;
        write_something(svc.port(), statuses, bodies);
        EXPECT_EQ(statuses, (std::vector<unsigned>{201, 201})) << bodies[0] << bodies[1];
        EXPECT_EQ(http_request(svc.port(), "POST", "/api/projects/A/switch").status, 200u);
        EXPECT_TRUE(original_kept(svc.root(), d));
    }
}

// Each damage gets two starts with B active, the second from exactly what the first left on disk.
// An unreadable path makes both writes fail with 503 and the stated read-only text each time. A
// decode failure lets writes succeed. Either way the original must survive both starts.
TEST_F(LoadFailures, RestartIntoTheProjectServesItReadOnlyUntilItLoads) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.label);
        test::TempDir keep;  // the data root between runs
        fs::path root = keep.path();
        write_manifest(root, "B");
        lay_out(root, d);
        for (int start = 0; start < 2; ++start) {
            TestService svc(
                [&](const fs::path& r) {
                    // overwrite_existing lets the saved root replace whatever the fresh service
                    // root already held.
                    fs::copy(root, r,
                             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
                },
                on_ollama());
            EXPECT_EQ(active_id(svc.port()), "B");
            std::vector<unsigned> statuses;
            std::vector<std::string> bodies;
            write_something(svc.port(), statuses, bodies);
            if (d.as_directory) {
                EXPECT_EQ(statuses, (std::vector<unsigned>{503, 503}));
                for (const auto& body : bodies) {
                    EXPECT_EQ(body, "project B is read-only: " +
                                        (svc.root() / "projects/B" / d.file).string() +
                                        " could not be read: Is a directory (os error 21); nothing "
                                        "was written");
                }
            } else {
                EXPECT_EQ(statuses, (std::vector<unsigned>{201, 201})) << bodies[0] << bodies[1];
            }
            EXPECT_TRUE(original_kept(svc.root(), d));
            // The next start begins from what this one left on disk.
            fs::remove_all(root);
            fs::copy(svc.root(), root, fs::copy_options::recursive);
        }
    }
}

// A manifest cut off after "active_id": makes creating and renaming projects fail with 503, naming
// the manifest. The manifest and A's queue stay byte for byte.
TEST_F(LoadFailures, UnparsableManifestIsKeptAndProjectChangesRefused) {
    const std::string broken = R"({"projects":[{"id":"A","name":"a","created_at":1}],"active_id":)";
    TestService svc([&](const fs::path& root) {
        test::write_text(root / "projects/manifest.json", broken);
        test::write_text(root / "projects/A/queue.json", kQueueA);
    });
    for (auto [method, target] : std::initializer_list<std::pair<const char*, const char*>>{
             {"POST", "/api/projects"}, {"POST", "/api/projects/A/rename"}}) {
        auto r = http_json(svc.port(), method, target, {{"name", "new"}});
        EXPECT_EQ(r.status, 503u) << target;
        EXPECT_NE(r.body.find("projects/manifest.json could not be decoded"), std::string::npos)
            << r.body;
    }
    EXPECT_EQ(test::read_text(svc.root() / "projects/manifest.json"), broken);
    EXPECT_EQ(test::read_text(svc.root() / "projects/A/queue.json"), kQueueA);
}

// The id "../victim" would resolve to the data root's victim directory, outside projects. It is
// dropped from the listing, and the active id that pointed at it becomes none. With no active
// project, writes get 409, and the victim files are neither changed nor created.
TEST_F(LoadFailures, UnsafeIdsInTheManifestAreNeverUsed) {
    TestService svc(
        [](const fs::path& root) {
            test::write_text(
                root / "projects/manifest.json",
                R"({"projects":[{"id":"../victim","name":"v","created_at":1},{"id":"A","name":"a","created_at":1}],"active_id":"../victim"})");
            test::write_text(root / "victim/vectordb.bin", "not yours");
        },
        on_ollama());
    json listed = http_request(svc.port(), "GET", "/api/projects").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "A");
    EXPECT_EQ(active_id(svc.port()), "");
    // No project is active, so writes are refused rather than kept in memory only.
    EXPECT_EQ(
        http_json(svc.port(), "POST", "/api/vector-db/add-node", {{"context", "note"}}).status,
        409u);
    EXPECT_EQ(http_json(svc.port(), "POST", "/api/queue", {{"topic", "t"}}).status, 409u);
    EXPECT_EQ(test::read_text(svc.root() / "victim/vectordb.bin"), "not yours");
    EXPECT_FALSE(fs::exists(svc.root() / "victim/queue.json"));
}

// Stale names are a dot, a store file name, ".tmp-", then two dash-separated numbers. The other
// names differ in one part each: no leading dot and another file, a non-numeric suffix, an
// unreadable- suffix. Stale files in A and projects/ go at start. B's are laid after start, so
// only the switch into B can remove them.
TEST(StaleTempFiles, RemovedAtStartAndBeforeSwitchingInOnlyByPattern) {
    const std::vector<std::string> stale = {".vectordb.bin.tmp-4242-0", ".queue.json.tmp-4242-1"};
    const std::vector<std::string> other = {"notes.tmp-1-2", ".vectordb.bin.tmp-x",
                                            "vectordb.bin.unreadable-5"};
    auto lay = [&](const fs::path& dir) {
        for (const auto& name : stale) test::write_text(dir / name, "debris");
        for (const auto& name : other) test::write_text(dir / name, "user file");
    };
    TestService svc([&](const fs::path& root) {
        write_manifest(root, "A");
        lay(root / "projects/A");
        lay(root / "projects");
    });
    lay(svc.root() / "projects/B");
    for (const fs::path dir : {svc.root() / "projects/A", svc.root() / "projects"}) {
        for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << dir / name;
        for (const auto& name : other) EXPECT_EQ(test::read_text(dir / name), "user file");
    }
    ASSERT_EQ(http_request(svc.port(), "POST", "/api/projects/B/switch").status, 200u);
    for (const auto& name : stale)
        EXPECT_FALSE(fs::exists(svc.root() / "projects/B" / name)) << name;
    for (const auto& name : other)
        EXPECT_EQ(test::read_text(svc.root() / "projects/B" / name), "user file");
}

}  // namespace
}  // namespace ekke
