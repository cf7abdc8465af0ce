/*
 * Unit tests for ProjectStore. Each test opens a store over a fresh temporary directory through
 * the StoreOps fixture, sometimes seeded with a two-project manifest and folders. It then drives
 * project create, rename and delete, settings updates or graph changes. Results are checked both
 * through the store's in-memory views (manifest(), chunk_config(), chat_config(), graph()) and
 * through the files under "projects". Refusals are checked by failure kind and text fragment with
 * expect_failure. Several tests put a directory where a file belongs so that saves fail, showing
 * that the change still holds in memory.
 */
#include "store/project_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "store/chat_config.hpp"
#include "temp_dir.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;

// Project ids are not known before they are made: the manifest lays out "A" (active)
// and "B" when `manifest` is given.
class StoreOps : public ::testing::Test {
  protected:
    // The manifest and the A and B folders are written before the store opens, so it loads them;
    // with no manifest it opens on an empty projects directory. ASSERT_* cannot be used in a
    // function that returns a value, so failure is recorded with EXPECT_TRUE and nullptr is
    // returned.
    std::shared_ptr<store::ProjectStore> open(std::optional<std::string> manifest = std::nullopt) {
        if (manifest) {
            test::write_text(dir_ / "projects/manifest.json", *manifest);
            fs::create_directories(dir_ / "projects/A");
            fs::create_directories(dir_ / "projects/B");
        }
        auto store =
            store::ProjectStore::open(dir_.path(), services::Embedder::ollama_default({}), err_);
        EXPECT_TRUE(store.has_value());
        return store ? *store : nullptr;
    }
    std::string manifest_text() const { return test::read_text(dir_ / "projects/manifest.json"); }

    // Pass to open() for projects A (created_at 1) and B (created_at 2), with A active.
    static constexpr const char* kTwo =
        R"({"projects":[{"id":"A","name":"a","created_at":1},{"id":"B","name":"b","created_at":2}],"active_id":"A"})";
    test::TempDir dir_;
    std::ostringstream err_;
};

// ASSERT_FALSE returns only from this helper, not from the calling test. An empty text_part always
// matches, since find("") returns 0.
template <class T>
void expect_failure(const Outcome<T>& got, FailureKind kind, std::string_view text_part) {
    ASSERT_FALSE(got.has_value()) << "expected " << kind_name(kind);
    EXPECT_EQ(got.error().kind, kind) << kind_name(got.error().kind) << ": " << got.error().text;
    EXPECT_NE(got.error().text.find(text_part), std::string::npos) << got.error().text;
}

TEST_F(StoreOps, ProjectListChangesAreSavedAndTheFolderFollows) {
    auto store = open();
    // Surrounding spaces and tabs are trimmed, so "  Notes \t" is stored as "Notes".
    auto made = store->create_project("  Notes \t");
    ASSERT_TRUE(made.has_value()) << made.error().text;
    EXPECT_EQ(made->name, "Notes");
    EXPECT_TRUE(fs::is_directory(store::project_dir(made->id, dir_.path())));
    EXPECT_FALSE(store->manifest()->read()->active_id) << "a new project is not made active";

    auto renamed = store->rename_project(made->id, " Papers ");
    ASSERT_TRUE(renamed.has_value()) << renamed.error().text;
    EXPECT_EQ(renamed->name, "Papers");
    EXPECT_EQ(renamed->created_at, made->created_at);
    // The manifest is re-parsed from disk to prove the rename was saved and is not only held in
    // memory.
    auto on_disk = store::ProjectsManifest::parse(manifest_text());
    ASSERT_TRUE(on_disk && on_disk->find(made->id));
    EXPECT_EQ(on_disk->find(made->id)->name, "Papers");

    ASSERT_TRUE(store->delete_project(made->id).has_value());
    EXPECT_FALSE(fs::exists(store::project_dir(made->id, dir_.path())));
    EXPECT_TRUE(store->manifest()->read()->projects.empty());
    EXPECT_TRUE(store::ProjectsManifest::parse(manifest_text())->projects.empty());
}

TEST_F(StoreOps, RefusedProjectChangesLeaveListAndFoldersAlone) {
    auto store = open(kTwo);
    const std::string empty = "Project name cannot be empty";
    // Each op is wrapped in std::function so that calls returning different Outcome types fit in
    // one table.
    struct Case {
        const char* label;
        std::function<Outcome<void>(store::ProjectStore&)> op;
        FailureKind kind;
        std::string text;
    };
    // drop keeps the error but discards the success value, turning e.g. the result of
    // create_project into Outcome<void>.
    auto drop = [](auto outcome) -> Outcome<void> {
        if (!outcome) return std::unexpected(outcome.error());
        return {};
    };
    const Case cases[] = {
        {"create, blank name",
         [&](store::ProjectStore& s) { return drop(s.create_project(" \n ")); },
         FailureKind::bad_input, empty},
        {"rename, blank name before unknown id",
         [&](store::ProjectStore& s) { return drop(s.rename_project("nope", "")); },
         FailureKind::bad_input, empty},
        {"rename, unknown id",
         [&](store::ProjectStore& s) { return drop(s.rename_project("nope", "x")); },
         FailureKind::not_found, "Project not found"},
        {"delete, unknown id", [](store::ProjectStore& s) { return s.delete_project("nope"); },
         FailureKind::not_found, "Project not found"},
        {"delete, unsafe id", [](store::ProjectStore& s) { return s.delete_project(".."); },
         FailureKind::not_found, "Project not found"},
        {"delete, the active project", [](store::ProjectStore& s) { return s.delete_project("A"); },
         FailureKind::in_use, "Cannot delete the active project. Switch to another project first."},
    };
    // Snapshot of the manifest bytes; every refused call below must leave it unchanged.
    const std::string before = manifest_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_failure(c.op(*store), c.kind, c.text);
    }
    EXPECT_EQ(manifest_text(), before);
    EXPECT_EQ(store->manifest()->read()->projects.size(), 2u);
    EXPECT_TRUE(fs::is_directory(dir_ / "projects/A"));
    EXPECT_TRUE(fs::is_directory(dir_ / "projects/B"));
    // manifest.json is a file and is not counted, so exactly 2 means only A and B exist and no
    // refused create left a folder.
    size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "projects"))
        folders += entry.is_directory();
    EXPECT_EQ(folders, 2u) << "no folder made by a refused create";
}

TEST_F(StoreOps, AManifestThatDidNotLoadIsNeverWrittenOver) {
    // JSON cut off after "active_id", so it cannot be parsed.
    const std::string broken = R"({"projects":[{"id":"A","name":"a","created_at":1}],"active_id":)";
    test::write_text(dir_ / "projects/manifest.json", broken);
    fs::create_directories(dir_ / "projects/A");
    // The store still opens over the unreadable manifest, but each list change must fail as
    // manifest_unreadable without writing.
    auto store = open();
    expect_failure(store->create_project("new"), FailureKind::manifest_unreadable,
                   "could not be decoded");
    expect_failure(store->rename_project("A", "new"), FailureKind::manifest_unreadable,
                   "could not be decoded");
    expect_failure(store->delete_project("A"), FailureKind::manifest_unreadable,
                   "could not be decoded");
    EXPECT_EQ(manifest_text(), broken);
    EXPECT_TRUE(fs::is_directory(dir_ / "projects/A"));
}

// A directory where the manifest should be: the new file cannot be renamed over it.
TEST_F(StoreOps, AFailedManifestSaveIsSaveFailedAndTheChangeHoldsForThisRun) {
    auto store = open();
    // A first create writes a real manifest before the file is replaced by a directory.
    auto kept = store->create_project("kept");
    ASSERT_TRUE(kept.has_value());
    fs::remove(dir_ / "projects/manifest.json");
    fs::create_directories(dir_ / "projects/manifest.json");

    auto made = store->create_project("unsaved");
    expect_failure(made, FailureKind::save_failed, "");
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& p : store->manifest()->read()->projects) out.push_back(p.name);
        return out;
    };
    // The failed create is still in the in-memory list, after "kept" in creation order.
    EXPECT_EQ(names(), (std::vector<std::string>{"kept", "unsaved"}));

    expect_failure(store->rename_project(kept->id, "renamed"), FailureKind::save_failed, "");
    // The rename also failed to save but shows in memory.
    EXPECT_EQ(names(), (std::vector<std::string>{"renamed", "unsaved"}));

    // The list no longer names it, but its folder stays while that is not on disk.
    expect_failure(store->delete_project(kept->id), FailureKind::save_failed, "");
    EXPECT_EQ(names(), (std::vector<std::string>{"unsaved"}));
    EXPECT_TRUE(fs::is_directory(store::project_dir(kept->id, dir_.path())));
}

TEST_F(StoreOps, SettingsAreLoadedChangedAndSavedThroughTheStore) {
    test::write_text(dir_ / "projects/chunk_config.json",
                     R"({"chunk_size":100,"overlap":10,"link_count":2})");
    test::write_text(dir_ / "projects/chat_config.json", R"({"default_model":"m"})");
    auto store = open();
    EXPECT_EQ(*store->chunk_config()->read(), (store::ChunkConfig{100, 10, 2}));
    EXPECT_EQ(store->chat_config()->read()->default_model, "m");

    // Only the values given change, and the result is normalised.
    auto chunk = store->set_chunk_config({5, {}, {}});
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
    EXPECT_EQ(*chunk, (store::ChunkConfig{5, 4, 2}));
    EXPECT_EQ(*store->chunk_config()->read(), *chunk);
    // Loading straight from the directory shows that the normalised value was written, not just
    // cached.
    EXPECT_EQ(store::ChunkConfig::load(dir_.path()), *chunk);

    auto chat = store->update_chat_config({{}, "g", {}, ""});
    ASSERT_TRUE(chat.has_value()) << chat.error().text;
    EXPECT_EQ(chat->groq_api_key, "g");
    EXPECT_FALSE(chat->default_model);
    // Reading the file back shows the new key reached disk.
    EXPECT_EQ(store::load_chat_config(dir_.path()).groq_api_key, "g");
    EXPECT_EQ(store->chat_config()->read()->groq_api_key, "g");
}

// A directory where the file should be: each save fails, the value stays in memory and
// the directory is left as it is.
TEST_F(StoreOps, AFailedSettingsSaveIsSaveFailedAndTheValueStaysInMemory) {
    auto store = open();
    // The directories are created after open(), so the store started from the values it had
    // without these files.
    fs::create_directories(dir_ / "projects/chunk_config.json");
    fs::create_directories(dir_ / "projects/chat_config.json");

    expect_failure(store->set_chunk_config({300, {}, {}}), FailureKind::save_failed, "");
    EXPECT_EQ(store->chunk_config()->read()->chunk_size, 300u);

    auto chat = store->update_chat_config({"sk-unsaved-secret", {}, {}, {}});
    expect_failure(chat, FailureKind::save_failed, "");
    // The value passed in must not be echoed into the error text.
    EXPECT_EQ(chat.error().text.find("sk-unsaved-secret"), std::string::npos)
        << "the text never names values";
    EXPECT_EQ(store->chat_config()->read()->openai_api_key, "sk-unsaved-secret");

    EXPECT_TRUE(fs::is_directory(dir_ / "projects/chunk_config.json"));
    EXPECT_TRUE(fs::is_directory(dir_ / "projects/chat_config.json"));
}

// The keyword index of a loaded project is built on another thread; a change, a switch
// and a clear arriving while it may still be building all show in keyword searches.
TEST_F(StoreOps, KeywordSearchesSeeEveryChangeMadeWhileTheIndexIsBuilt) {
    // Each graph has 3000 nodes whose context holds the word, giving a large index. It is saved to
    // the project's database path so that the store loads it.
    auto write_graph = [&](const char* id, const char* word) {
        vectordb::Graph g;
        for (uint64_t n = 1; n <= 3000; ++n) {
            vectordb::Node node;
            node.id = n;
            node.embed = {1.0f, 0.0f};
            node.context = std::string(word) + " note " + std::to_string(n);
            g.put(node);
        }
        fs::create_directories(dir_ / "projects" / id);
        ASSERT_TRUE(g.save_db(store::ProjectsManifest::db_path(id, dir_.path())));
    };
    write_graph("A", "alpha");
    write_graph("B", "beta");
    auto count = [&](store::ProjectStore& s, const char* word) {
        // The limit of 10'000 is above the 3000 nodes, so counts are never capped.
        return s.graph()->read()->keyword_search(word, 10'000).size();
    };
    // change fails the test unless the edit both applied and saved, so a later switch back can
    // reload the edit from disk.
    auto change = [&](store::ProjectStore& s, auto&& edit) {
        auto done = s.change_graph(s.origin(), "testing", [&](vectordb::Graph& g) {
            edit(g);
            return true;
        });
        ASSERT_TRUE(done.has_value()) << done.error().text;
        ASSERT_TRUE(done->saved.has_value()) << done->saved.error();
    };

    // Erasing node 1 leaves alpha in 2999 nodes, and node 9000 adds a single gamma match.
    auto store = open(kTwo);  // A is active and its index is being built
    change(*store, [](vectordb::Graph& g) {
        vectordb::Node node;
        node.id = 9000;
        node.embed = {0.0f, 1.0f};
        node.context = "gamma newcomer";
        g.put(node);
        g.erase(1);
    });
    EXPECT_EQ(count(*store, "gamma"), 1u);
    EXPECT_EQ(count(*store, "alpha"), 2999u);

    ASSERT_TRUE(store->switch_to("B").has_value());  // while B's index may be building
    // After the switch, counts come only from B, with none from A's index.
    EXPECT_EQ(count(*store, "alpha"), 0u) << "nothing of A's index is left";
    EXPECT_EQ(count(*store, "gamma"), 0u);
    EXPECT_EQ(count(*store, "beta"), 3000u);
    // Clearing B drops all 3000 beta matches to zero.
    change(*store, [](vectordb::Graph& g) { g.clear(); });
    EXPECT_EQ(count(*store, "beta"), 0u);

    // A is reloaded from the database saved by the earlier change, so its edit shows again: 1
    // gamma and 2999 alpha.
    ASSERT_TRUE(store->switch_to("A").has_value());
    EXPECT_EQ(count(*store, "gamma"), 1u);
    EXPECT_EQ(count(*store, "alpha"), 2999u);
}

}  // namespace
}  // namespace ekke
