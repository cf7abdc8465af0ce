#include <gtest/gtest.h>

#include <set>

#include "store/projects.hpp"
#include "temp_dir.hpp"

namespace ekke {
namespace {

TEST(ProjectIds, UniqueHexWithUnpaddedCounter) {
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        std::string id = store::generate_id();
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
    }
    std::set<size_t> lengths;
    for (const auto& id : seen) lengths.insert(id.size());
    EXPECT_GT(lengths.size(), 1u) << "counter part should grow past one digit";
}

TEST(ProjectPaths, JoinProjectsIdAndFileName) {
    EXPECT_EQ(store::ProjectsManifest::db_path("abc").string(), "projects/abc/vectordb.bin");
    EXPECT_EQ(store::ProjectsManifest::queue_path("abc").string(), "projects/abc/queue.json");
}

TEST(Manifest, SavesExactPrettyFormat) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "projects");
    store::ProjectsManifest m;
    m.projects.push_back({"19af232b2000", "Default", 1765000000000});
    m.active_id = "19af232b2000";
    ASSERT_TRUE(m.save(dir.path()));
    EXPECT_EQ(test::read_text(dir / "projects/manifest.json"),
              "{\n  \"projects\": [\n    {\n      \"id\": \"19af232b2000\",\n      \"name\": \"Default\",\n"
              "      \"created_at\": 1765000000000\n    }\n  ],\n  \"active_id\": \"19af232b2000\"\n}");
    store::ProjectsManifest empty;
    ASSERT_TRUE(empty.save(dir.path()));
    EXPECT_EQ(test::read_text(dir / "projects/manifest.json"), "{\n  \"projects\": [],\n  \"active_id\": null\n}");
}

TEST(Manifest, ParseRules) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"projects": []})", true},
        {R"({"projects": [], "active_id": null, "extra": 1})", true},
        {R"({"projects": [{"id":"a","name":"A","created_at":1,"x":2}], "active_id": "zzz"})", true},
        {R"({"active_id": "a"})", false},
        {R"({"projects": [{"id":"a","name":"A"}]})", false},
        {R"({"projects": [{"id":"a","name":"A","created_at":-1}]})", false},
        {R"({"projects": [{"id":"a","name":"A","created_at":1.5}]})", false},
        {R"({"projects": [], "projects": []})", false},
        {R"({"projects": [{"id":"a","id":"b","name":"A","created_at":1}]})", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(store::ProjectsManifest::parse(c.text).has_value(), c.ok) << c.text;
    auto m = store::ProjectsManifest::parse(R"({"projects": [{"id":"a","name":"A","created_at":1}], "active_id": "zzz"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->active_id, "zzz");
    EXPECT_EQ(m->projects.at(0).created_at, 1u);
}

TEST(ProjectIds, SafetyCheckRejectsPathTricks) {
    for (const char* bad : {"", ".", "..", "a/b", "../x", "/abs", "a\\b"}) EXPECT_FALSE(store::is_safe_project_id(bad)) << bad;
    for (const char* good : {"19af232b2000", "my-project", "x..y"}) EXPECT_TRUE(store::is_safe_project_id(good)) << good;
}

}  // namespace
}  // namespace ekke
