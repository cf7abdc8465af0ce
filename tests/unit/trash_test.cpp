/*
 * Tests the project trash. Deleting a project moves its whole folder under trash_dir together with
 * a record of its name and times, restore puts it back into the manifest, and purge_trash removes
 * entries whose name ends in a deletion time at least the keep time old. The Trash fixture lays
 * out a data root whose manifest lists A (active) and B, then opens a ProjectStore over it;
 * listed_ids also checks that the in-memory manifest and the one on disk agree. Opening the store
 * and each deletion purge expired entries, and opening also finishes a deletion that was
 * interrupted between saving the list and moving the folder.
 */
#include "store/trash.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "store/project_store.hpp"
#include "temp_dir.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;

// A data root with projects "A" (active) and "B", B holding a graph, a queue and a backup.
class Trash : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_text(
            dir_ / "projects/manifest.json",
            R"({"projects":[{"id":"A","name":"a","created_at":1},{"id":"B","name":"b","created_at":2}],"active_id":"A"})");
        fs::create_directories(dir_ / "projects/A");
        test::write_text(dir_ / "projects/B/vectordb.bin", "graph bytes");
        test::write_text(dir_ / "projects/B/queue.json", "[]");
        test::write_text(dir_ / "projects/B/backups/1/vectordb.bin", "old graph");
    }
    // Flags the test as failed and returns nullptr if the store cannot be opened.
    std::shared_ptr<store::ProjectStore> open(uint64_t keep_ms = store::kTrashKeepMs) {
        auto store = store::ProjectStore::open(dir_.path(), services::Embedder::ollama_default({}),
                                               err_, keep_ms);
        EXPECT_TRUE(store.has_value());
        return store ? *store : nullptr;
    }
    // The names are sorted so comparisons don't depend on directory order; the list is empty while
    // no trash directory exists.
    std::vector<std::string> trash_names() const {
        std::vector<std::string> out;
        if (!fs::exists(store::trash_dir(dir_.path()))) return out;
        for (const auto& e : fs::directory_iterator(store::trash_dir(dir_.path())))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> listed_ids(store::ProjectStore& s) const {
        std::vector<std::string> out;
        for (const auto& p : s.manifest()->read()->projects) out.push_back(p.id);
        auto on_disk = store::ProjectsManifest::load(dir_.path());
        EXPECT_TRUE(on_disk.has_value());
        std::vector<std::string> saved;
        if (on_disk)
            for (const auto& p : on_disk->projects) saved.push_back(p.id);
        EXPECT_EQ(out, saved) << "memory and file agree";
        return out;
    }
    test::TempDir dir_;
    std::ostringstream err_;
};

TEST_F(Trash, ADeletedProjectMovesWholeToTheTrashAndComesBackAsItWas) {
    auto store = open();
    ASSERT_TRUE(store->delete_project("B").has_value());
    EXPECT_FALSE(fs::exists(dir_ / "projects/B"));
    EXPECT_EQ(listed_ids(*store), (std::vector<std::string>{"A"}));

    auto entries = store->trash();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.id, "B");
    EXPECT_EQ(e.project_name, "b");
    // An entry's folder is named from the id and the deletion time in ms, and it expires
    // kTrashKeepMs after that time.
    EXPECT_EQ(e.name, "B-" + std::to_string(e.deleted_at_ms));
    EXPECT_EQ(e.expires_at_ms, e.deleted_at_ms + store::kTrashKeepMs);
    fs::path kept = store::trash_dir(dir_.path()) / e.name;
    EXPECT_EQ(test::read_text(kept / "vectordb.bin"), "graph bytes");
    EXPECT_EQ(test::read_text(kept / "backups/1/vectordb.bin"), "old graph");
    // bytes covers every file in the entry, the record included.
    EXPECT_EQ(e.bytes, fs::file_size(kept / "vectordb.bin") + fs::file_size(kept / "queue.json") +
                           fs::file_size(kept / "backups/1/vectordb.bin") +
                           fs::file_size(store::trash_record_path(kept)));

    auto back = store->restore_from_trash(e.name);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(back->id, "B");
    EXPECT_EQ(back->name, "b");
    EXPECT_EQ(back->created_at, 2u);
    EXPECT_EQ(listed_ids(*store), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(store->manifest()->read()->active_id, "A") << "a restore does not switch";
    EXPECT_EQ(test::read_text(dir_ / "projects/B/vectordb.bin"), "graph bytes");
    EXPECT_EQ(test::read_text(dir_ / "projects/B/backups/1/vectordb.bin"), "old graph");
    // Restoring removes the record from the project folder.
    EXPECT_FALSE(fs::exists(store::trash_record_path(dir_ / "projects/B")));
    EXPECT_TRUE(store->trash().empty());

    // Gone once restored: a second restore finds nothing.
    auto again = store->restore_from_trash(e.name);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, FailureKind::not_found);
}

// An entry whose id is listed again comes back under a fresh id; its name is kept.
TEST_F(Trash, ARestoreWhoseIdIsTakenGetsAFreshId) {
    // An hour old, which is well within the keep time, so it is not purged at open.
    const uint64_t at = store::now_ms() - 3'600'000;
    const std::string name = "A-" + std::to_string(at);
    fs::path entry = store::trash_dir(dir_.path()) / name;
    test::write_text(entry / "queue.json", "[]");
    ASSERT_TRUE(store::write_trash_record(entry, {"older a", 3, at}).has_value());
    auto store = open();
    auto back = store->restore_from_trash(name);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    // A is already listed, so the restored project gets a new id, while its name and created_at
    // come from the record.
    EXPECT_NE(back->id, "A");
    EXPECT_EQ(back->name, "older a");
    EXPECT_EQ(back->created_at, 3u);
    EXPECT_EQ(listed_ids(*store), (std::vector<std::string>{"A", "B", back->id}));
    EXPECT_EQ(test::read_text(store::project_dir(back->id, dir_.path()) / "queue.json"), "[]");
    EXPECT_TRUE(fs::is_directory(dir_ / "projects/A"));
}

// An entry is purged when now minus its trailing number is at least keep: x-49000 is 50000 − 49000
// = 1000 old and goes, while x-49001 is 999 old and stays. Names with no numeric tail after the
// dash are left alone, as are future times; the return value is the number removed, here 2.
TEST_F(Trash, EntriesOlderThanTheKeepTimeArePurgedAndNothingElse) {
    const uint64_t keep = 1000, now = 50'000;
    fs::path trash = store::trash_dir(dir_.path());
    struct Case {
        std::string name;
        bool kept;
    };
    const Case cases[] = {
        {"x-0", false},    {"x-49000", false},  // exactly the keep time ago
        {"x-49001", true}, {"y-60000", true},   // from the future (a clock set back) is kept
        {"notes", true},                        // not an entry's name
        {"z-1a", true},
    };
    for (const auto& c : cases) fs::create_directories(trash / c.name);
    EXPECT_EQ(store::purge_trash(dir_.path(), keep, now, err_), 2u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(trash / c.name), c.kept) << c.name;
}

TEST_F(Trash, StartUpAndEachDeletionPurgeExpiredEntries) {
    fs::path trash = store::trash_dir(dir_.path());
    // Half the keep time old, so it survives, while old-1000, dated near the epoch, is purged when
    // the store opens.
    const uint64_t recent = store::now_ms() - store::kTrashKeepMs / 2;
    fs::create_directories(trash / "old-1000");
    fs::create_directories(trash / ("recent-" + std::to_string(recent)));
    auto store = open();
    EXPECT_EQ(trash_names(), (std::vector<std::string>{"recent-" + std::to_string(recent)}));

    // Laid out behind the running store's back; the next deletion purges it.
    fs::create_directories(trash / "older-2000");
    ASSERT_TRUE(store->delete_project("B").has_value());
    auto names = trash_names();
    ASSERT_EQ(names.size(), 2u);
    // Sorted by name, the new "B-…" entry comes before "recent-…".
    EXPECT_TRUE(names[0].starts_with("B-")) << names[0];
    EXPECT_EQ(names[1], "recent-" + std::to_string(recent));
}

// A kill between saving the list and the rename leaves an unlisted folder with a record.
TEST_F(Trash, StartUpFinishesADeletionAKillInterrupted) {
    const uint64_t at = store::now_ms() - 3'600'000;
    const std::string c_name = "C-" + std::to_string(at);
    test::write_text(dir_ / "projects/C/queue.json", "[]");
    ASSERT_TRUE(store::write_trash_record(dir_ / "projects/C", {"c", 4, at}).has_value());
    fs::create_directories(dir_ / "projects/D");  // unlisted, no record: not ours to move
    // Listed with a record left by a deletion killed before the list was saved: stays.
    ASSERT_TRUE(store::write_trash_record(dir_ / "projects/B", {"b", 2, at}).has_value());

    auto store = open();
    // Only C, which is unlisted and has a record, is moved, under a name built from the time in
    // its record.
    EXPECT_EQ(trash_names(), (std::vector<std::string>{c_name}));
    EXPECT_EQ(test::read_text(store::trash_dir(dir_.path()) / c_name / "queue.json"), "[]");
    EXPECT_TRUE(fs::is_directory(dir_ / "projects/D"));
    EXPECT_TRUE(fs::exists(dir_ / "projects/B/vectordb.bin"));
    // B keeps its folder and its place in the list, since a listed project with a record is not
    // moved.
    EXPECT_EQ(listed_ids(*store), (std::vector<std::string>{"A", "B"}));

    // It can then be deleted for real, and the stale record is replaced.
    ASSERT_TRUE(store->delete_project("B").has_value());
    auto entries = store->trash();
    ASSERT_EQ(entries.size(), 2u);
    // Entries come newest first, and B's new deletion time is later than C's.
    EXPECT_EQ(entries[0].id, "B") << "newest first";
    EXPECT_GT(entries[0].deleted_at_ms, at);
    EXPECT_EQ(entries[1].name, c_name);
    EXPECT_EQ(entries[1].project_name, "c");
}

}  // namespace
}  // namespace ekke
