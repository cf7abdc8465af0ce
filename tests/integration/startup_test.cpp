/*
 * Starts the service against prepared data directories and checks what startup leaves on disk and
 * serves. It covers the pairing token file, moving a root-level legacy graph into a first project,
 * loading the active project's graph, and leaving an unparsable manifest alone. Each TestService
 * takes an optional setup callback that writes files under the fresh root before the service
 * starts, so every assertion reads the state that startup produced from those files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http_client.hpp"
#include "test_service.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TestService;
using test::write_text;

// With nothing on disk, startup creates the projects directory and the pairing file but no
// manifest.
TEST(Startup, EmptyDirectoryGetsProjectsAndAPrivatePairingToken) {
    TestService svc;
    EXPECT_TRUE(fs::is_directory(svc.root() / "projects"));
    EXPECT_FALSE(fs::exists(svc.root() / "projects/manifest.json"));
    auto pairing = nlohmann::json::parse(read_text(svc.root() / "projects/pairing.json"));
    EXPECT_EQ(pairing.at("token").get<std::string>().size(), 64u);
    // The file layout is exact: two-space indent and no trailing newline.
    EXPECT_EQ(read_text(svc.root() / "projects/pairing.json"),
              "{\n  \"token\": \"" + pairing.at("token").get<std::string>() + "\"\n}");
    struct stat st{};
    ASSERT_EQ(::stat((svc.root() / "projects/pairing.json").c_str(), &st), 0);
    // Only the owner's read and write bits may be set on the file holding the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto version = test::http_request(svc.port(), "GET", "/api/version");
    EXPECT_EQ(version.status, 200u);
    EXPECT_EQ(version.body, R"({"version":"0.2.8"})");
    EXPECT_EQ(version.header("content-type"), "application/json");

    auto info = test::http_request(svc.port(), "GET", "/api/pairing").json();
    EXPECT_EQ(info.at("token"), pairing.at("token"));
    // The reported port is checked against a fixed value, not against svc.port(), the port the
    // request was sent to.
    EXPECT_EQ(info.at("port"), 47821);
    EXPECT_TRUE(info.at("ips").is_array());
    // Offset 1 is right after the opening brace, so "ips" must be the first key; sorted keys put
    // ips before port and token.
    EXPECT_EQ(test::http_request(svc.port(), "GET", "/api/pairing").body.find("\"ips\""), 1u)
        << "keys sorted";
    // Only the exact /api/version path answers; a bare /api or a path without the /api prefix is
    // 404.
    EXPECT_EQ(test::http_request(svc.port(), "GET", "/api").status, 404u);
    EXPECT_EQ(test::http_request(svc.port(), "GET", "/version").status, 404u);
}

// Any non-empty string token is kept, even one that is not 64 characters, and the file is left
// byte for byte, extra keys included. An empty token, a missing "token" key or text that is not
// JSON gets a new 64-character token, which is written back.
TEST(Startup, StoredTokensAreKeptUnlessEmptyOrUnreadable) {
    struct Case {
        std::string file;
        bool kept;
    } cases[] = {
        {R"({"token": "x"})", true}, {R"({"token": "not hex at all!", "other": 1})", true},
        {R"({"token": ""})", false}, {R"({"tok": "abc"})", false},
        {"garbage", false},
    };
    for (const auto& c : cases) {
        TestService svc(
            [&](const fs::path& root) { write_text(root / "projects/pairing.json", c.file); });
        std::string token =
            test::http_request(svc.port(), "GET", "/api/pairing").json().at("token");
        std::string now = read_text(svc.root() / "projects/pairing.json");
        if (c.kept) {
            EXPECT_EQ(now, c.file);
            EXPECT_EQ(token, nlohmann::json::parse(c.file).at("token"));
        } else {
            EXPECT_EQ(token.size(), 64u) << c.file;
            EXPECT_EQ(nlohmann::json::parse(now).at("token"), token);
        }
    }
}

// A vectordb.bin at the data root, with no manifest, becomes a project named Default that is made
// active. The file is moved rather than rewritten, so its bytes are unchanged. The first node
// added gets id 1.
TEST(Startup, LegacyGraphIsMigratedIntoADefaultProject) {
    vectordb::Graph legacy;
    legacy.add_node({1.0f, 0.0f}, "legacy note", {"knowledge"}, {}, 5);
    const std::string bytes = vectordb::encode_graph(legacy);
    TestService svc([&](const fs::path& root) { write_text(root / "vectordb.bin", bytes); });
    EXPECT_FALSE(fs::exists(svc.root() / "vectordb.bin"));
    auto manifest = nlohmann::json::parse(read_text(svc.root() / "projects/manifest.json"));
    ASSERT_EQ(manifest.at("projects").size(), 1u);
    std::string id = manifest["projects"][0]["id"];
    EXPECT_EQ(manifest["projects"][0]["name"], "Default");
    EXPECT_EQ(manifest["active_id"], id);
    EXPECT_EQ(read_text(svc.root() / "projects" / id / "vectordb.bin"), bytes);
    EXPECT_EQ(svc.state().graph->read()->at(1).context, "legacy note");
}

// Three starts: a graph migrated from the root loads silently, a manifest whose project has no
// graph file starts empty and silent, and a graph file that fails to decode starts empty, with a
// stderr line saying where the file was set aside.
TEST(Startup, ActiveProjectGraphIsLoadedOrReportedWhenUnreadable) {
    vectordb::Graph graph;
    graph.add_node({1.0f, 0.0f}, "remembered", {"knowledge"}, {}, 5);
    TestService migrated(
        [&](const fs::path& root) { ASSERT_TRUE(graph.save_db(root / "vectordb.bin")); });
    EXPECT_EQ(migrated.state().graph->read()->at(1).context, "remembered");
    EXPECT_EQ(migrated.stderr_text(), "");

    const std::string manifest =
        R"({"projects":[{"id":"p1","name":"P","created_at":5}],"active_id":"p1"})";
    TestService missing(
        [&](const fs::path& root) { write_text(root / "projects/manifest.json", manifest); });
    EXPECT_TRUE(missing.state().graph->read()->empty());
    EXPECT_EQ(missing.stderr_text(), "") << "a missing graph file is a new project, not an error";

    TestService corrupt([&](const fs::path& root) {
        write_text(root / "projects/manifest.json", manifest);
        // An 8-byte file: the decoder reaches byte 8 and needs 8 more bytes for the node count,
        // which gives the exact message below.
        write_text(root / "projects/p1/vectordb.bin", "EKKEDB02");
    });
    EXPECT_TRUE(corrupt.state().graph->read()->empty());
    std::string err = corrupt.stderr_text();
    const std::string db = (corrupt.root() / "projects/p1/vectordb.bin").string();
    // The stated line, with where the unreadable file was kept added at its end.
    const std::string stated =
        "Failed to load vector DB at " + db +
        ": corrupt graph file (EKKEDB02 layout): data ends at byte 8 while reading node "
        "count (needs 8 bytes at byte 8); starting with an empty graph";
    EXPECT_EQ(err.rfind(stated + " (the unreadable file is kept as " + db + ".unreadable-", 0), 0u)
        << err;
    ASSERT_TRUE(err.ends_with(")\n")) << err;
    // " is kept as " is 12 characters, so this skips to the start of the set-aside path.
    std::string aside = err.substr(err.find(" is kept as ") + 12);
    // Drops the trailing ")\n", two characters, leaving only the path.
    aside = aside.substr(0, aside.size() - 2);
    EXPECT_EQ(read_text(aside), "EKKEDB02");
    // The damaged file is renamed aside, not copied, so nothing remains at its old path.
    EXPECT_FALSE(fs::exists(db));
}

// A manifest that already lists a project stops migration. Both files stay byte for byte,
// including the null active_id.
TEST(Startup, LegacyGraphIsLeftAloneWhenProjectsExist) {
    const std::string manifest =
        R"({"projects":[{"id":"p1","name":"P","created_at":5}],"active_id":null})";
    TestService svc([&](const fs::path& root) {
        write_text(root / "vectordb.bin", "legacy");
        write_text(root / "projects/manifest.json", manifest);
    });
    EXPECT_EQ(read_text(svc.root() / "vectordb.bin"), "legacy");
    EXPECT_EQ(read_text(svc.root() / "projects/manifest.json"), manifest);
}

TEST(Startup, UnparsableManifestIsNeverRewritten) {
    TestService svc([](const fs::path& root) {
        write_text(root / "vectordb.bin", "legacy");
        write_text(root / "projects/manifest.json", "{not json");
    });
    EXPECT_EQ(read_text(svc.root() / "projects/manifest.json"), "{not json");
    EXPECT_EQ(read_text(svc.root() / "vectordb.bin"), "legacy")
        << "no migration into a list that did not load";
    EXPECT_NE(svc.stderr_text().find("projects/manifest.json could not be decoded"),
              std::string::npos)
        << svc.stderr_text();
}

// A regular file named projects blocks creation of the projects directory, so start_service must
// fail and return a non-empty error.
TEST(Startup, UncreatableDataDirectoryIsFatal) {
    test::TempDir dir;
    write_text(dir / "projects", "a file where the directory should be");
    app::ServiceConfig config;
    config.root = dir.path();
    std::ostringstream err;
    auto started = app::start_service(config, {"127.0.0.1", 0, 1, 1, {}}, err);
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().empty());
}

}  // namespace
}  // namespace ekke
