/*
 * Checks the project store: generated ids, per-project file paths, the exact saved layout of the
 * manifest, which manifest texts parse, how loading tells an absent file apart from one that
 * exists but cannot be read or decoded, and which project ids are accepted. The manifest tests
 * work inside a temporary directory. The save test creates the projects folder before saving. The
 * load test builds and removes files under that folder between its steps.
 */
#include "store/projects.hpp"

#include <gtest/gtest.h>

#include <set>

#include "temp_dir.hpp"

namespace ekke {
namespace {

// Forty ids must all be lowercase hex and distinct. The set of lengths must also hold more than
// one size, so some part of the id has to widen across the forty calls rather than being
// zero-padded.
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
    // The expected text pins two-space indentation, the key order (projects, then active_id) and
    // the absence of a trailing newline. Any change to the serializer's formatting breaks this
    // byte-for-byte comparison.
    EXPECT_EQ(
        test::read_text(dir / "projects/manifest.json"),
        "{\n  \"projects\": [\n    {\n      \"id\": \"19af232b2000\",\n      \"name\": "
        "\"Default\",\n"
        "      \"created_at\": 1765000000000\n    }\n  ],\n  \"active_id\": \"19af232b2000\"\n}");
    // An empty manifest still writes both keys, with an empty array and a null active_id, and
    // replaces the file written just above.
    store::ProjectsManifest empty;
    ASSERT_TRUE(empty.save(dir.path()));
    EXPECT_EQ(test::read_text(dir / "projects/manifest.json"),
              "{\n  \"projects\": [],\n  \"active_id\": null\n}");
}

// Unknown keys at either level are allowed, and active_id need not name a listed project. The
// projects key is required, each entry needs a non-negative integer created_at, and a duplicated
// key at either level rejects the whole text.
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
    for (const auto& c : cases)
        EXPECT_EQ(store::ProjectsManifest::parse(c.text).has_value(), c.ok) << c.text;
    // A dangling active_id is kept exactly as written, not cleared.
    auto m = store::ProjectsManifest::parse(
        R"({"projects": [{"id":"a","name":"A","created_at":1}], "active_id": "zzz"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->active_id, "zzz");
    EXPECT_EQ(m->projects.at(0).created_at, 1u);
}

// Absent is a new, empty list; a file that is there but does not load is an error naming
// it, which the store keeps as the reason it must not write a manifest over it.
TEST(Manifest, LoadTellsAbsentFromUnreadableAndUndecodable) {
    test::TempDir dir;
    auto absent = store::ProjectsManifest::load(dir.path());
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_TRUE(absent->projects.empty());
    EXPECT_FALSE(absent->active_id);

    // Each expected error text begins with this full path to the manifest inside the temp
    // directory.
    const std::string file = (dir / "projects/manifest.json").string();
    // Putting a directory at the file's path makes the read itself fail, so this exercises the
    // could-not-be-read branch rather than the decode branch.
    std::filesystem::create_directories(dir /
                                        "projects/manifest.json");  // a directory in its place
    auto unreadable = store::ProjectsManifest::load(dir.path());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), file + " could not be read: Is a directory (os error 21)");
    // Removed so the later writes can create a regular file at that path.
    std::filesystem::remove(dir / "projects/manifest.json");

    // The JSON shape is valid, but the string holds a byte that is not UTF-8, so decoding fails
    // with the UTF-8 reason.
    test::write_text(dir / "projects/manifest.json", "{\"projects\": [], \"active_id\": \"\xff\"}");
    auto not_utf8 = store::ProjectsManifest::load(dir.path());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error(), file + " could not be decoded: stream did not contain valid UTF-8");

    // A duplicate key gets its own decode reason, distinct from the UTF-8 failure above.
    test::write_text(dir / "projects/manifest.json", R"({"projects": [], "projects": []})");
    auto undecodable = store::ProjectsManifest::load(dir.path());
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error(), file + " could not be decoded: duplicate key in manifest");

    test::write_text(dir / "projects/manifest.json",
                     R"({"projects": [{"id":"a","name":"A","created_at":1}], "active_id": "a"})");
    auto loaded = store::ProjectsManifest::load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->projects.size(), 1u);
    EXPECT_EQ(loaded->projects[0].name, "A");
    EXPECT_EQ(loaded->active_id, "a");
}

// Empty and dot-only names, any forward or backward slash, and absolute paths are refused. Dots
// inside a name, as in x..y, pass, so the check works on whole path components and not on the
// characters.
TEST(ProjectIds, SafetyCheckRejectsPathTricks) {
    for (const char* bad : {"", ".", "..", "a/b", "../x", "/abs", "a\\b"})
        EXPECT_FALSE(store::is_safe_project_id(bad)) << bad;
    for (const char* good : {"19af232b2000", "my-project", "x..y"})
        EXPECT_TRUE(store::is_safe_project_id(good)) << good;
}

}  // namespace
}  // namespace ekke
