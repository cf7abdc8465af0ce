// Backups of a project: which survive the keeping rule, that a backup links the live files
// of one saved state (and what it then costs), that a restore brings back exactly the
// files it holds, that a stop between any two phases of a restore leaves the old or the
// new state, and that a backup the disk cannot take is refused without a trace.
#include "store/backups.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "store/project_store.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHour = 3'600'000;
constexpr uint64_t kDay = 24 * kHour;

// The count-and-day rule over one table: each case lists backup times as (days ago, hour
// of that day) and which of them survive. "Now" is day 1000 at 23:30.
TEST(BackupRule, KeepsTheLastTenAndTheNewestOfEachOfSevenDays) {
    const uint64_t now = 1000 * kDay + 23 * kHour + kHour / 2;
    struct Case {
        const char* label;
        std::vector<std::pair<uint64_t, uint64_t>> taken;  // (days ago, hour), any order
        std::set<size_t> survive;                          // indexes into `taken`
    };
    std::vector<std::pair<uint64_t, uint64_t>> twelve_today;
    for (uint64_t h = 0; h < 12; ++h) twelve_today.push_back({0, h});
    std::vector<std::pair<uint64_t, uint64_t>> ten_today_then_days = twelve_today;
    ten_today_then_days.resize(10);
    for (uint64_t d : {1, 1, 3, 6, 7, 30}) ten_today_then_days.push_back({d, d == 1 ? 5u : 2u});
    ten_today_then_days[10].second = 4;  // day 1 has backups at 4:00 and 5:00
    const std::vector<Case> cases = {
        {"fewer than ten: all", {{0, 1}, {2, 1}, {40, 1}}, {0, 1, 2}},
        {"twelve today: the ten newest", twelve_today, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // The ten of today, then the newest of days 1, 3 and 6; day 7 and older are out of
        // the seven days, and day 1's older backup is not its newest.
        {"ten today and older days",
         ten_today_then_days,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13}},
    };
    for (const auto& c : cases) {
        std::vector<store::BackupInfo> backups;
        for (size_t i = 0; i < c.taken.size(); ++i) {
            auto [days_ago, hour] = c.taken[i];
            store::BackupInfo b;
            b.name = std::to_string(i);
            b.at_ms = (1000 - days_ago) * kDay + hour * kHour;
            backups.push_back(b);
        }
        std::sort(backups.begin(), backups.end(),
                  [](const auto& a, const auto& b) { return a.at_ms > b.at_ms; });
        auto gone = store::pruned_by_age(backups, store::kDefaultBackupPolicy, now);
        std::set<size_t> survive;
        for (const auto& b : backups)
            if (std::find(gone.begin(), gone.end(), b.name) == gone.end())
                survive.insert(std::stoul(b.name));
        EXPECT_EQ(survive, c.survive) << c.label;
    }
}

ino_t inode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

std::string bytes_of(const fs::path& p) {
    return test::read_text(p);
}

// Project files are only ever replaced by renaming a new file over them, never written in
// place (a backup's links rely on it); the tests change files the same way.
void replace_file(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(files::write_file_atomic(p, text));
}

vectordb::Node note(uint64_t id, std::string text) {
    vectordb::Node n;
    n.id = id;
    n.embed = {static_cast<float>(id), 1.0f, 0.5f};
    n.context = std::move(text);
    n.topics = {"knowledge"};
    return n;
}

// A store over a data root with projects A (active) and B; nodes and tasks are added
// through the store as any write would.
class BackupStore : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_text(
            dir_ / "projects/manifest.json",
            R"({"projects":[{"id":"A","name":"a","created_at":1},{"id":"B","name":"b","created_at":2}],"active_id":"A"})");
        fs::create_directories(dir_ / "projects/A");
        fs::create_directories(dir_ / "projects/B");
        reopen();
    }
    // No hourly backups unless a test asks for them.
    static store::BackupPolicy no_hourly() {
        store::BackupPolicy policy;
        policy.hourly_ms = UINT64_MAX;
        return policy;
    }
    void reopen(store::BackupPolicy policy = no_hourly()) {
        store_.reset();
        auto opened =
            store::ProjectStore::open(dir_.path(), services::Embedder::ollama_default({}), err_);
        ASSERT_TRUE(opened.has_value());
        store_ = *opened;
        store_->set_backup_policy(policy);
    }
    void add_node(uint64_t id) {
        auto added = store_->change_graph(store_->origin(), "adding", [&](vectordb::Graph& g) {
            g.put(note(id, "note " + std::to_string(id)));
            return true;
        });
        ASSERT_TRUE(added && added->saved);
    }
    void add_task(const std::string& topic) {
        auto added = store_->add_task(store_->origin(), topic, std::nullopt);
        ASSERT_TRUE(added && added->saved);
    }
    store::BackupInfo back_up(const std::string& id = "A") {
        auto made = store_->back_up(id, "manual");
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text);
        return made ? *made : store::BackupInfo{};
    }
    fs::path live(const std::string& file, const std::string& id = "A") const {
        return dir_ / "projects" / id / file;
    }
    fs::path kept(const store::BackupInfo& b, const std::string& file,
                  const std::string& id = "A") const {
        return dir_ / "projects" / id / "backups" / b.name / file;
    }
    std::vector<uint64_t> ids_in_memory() const {
        std::vector<uint64_t> out;
        for (const auto& [id, node] : store_->graph()->read()->nodes()) out.push_back(id);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> topics_in_memory() const {
        std::vector<std::string> out;
        for (const auto& t : store_->queue().list(true)) out.push_back(t.topic);
        return out;
    }

    test::TempDir dir_;
    std::ostringstream err_;
    std::shared_ptr<store::ProjectStore> store_;
};

// Every state file is linked (not a temp or set-aside file), the backup costs only its
// record until the next save, and then holds the old bytes alone.
TEST_F(BackupStore, LinksEveryStateFileUntilTheNextSave) {
    add_node(1);
    add_node(2);
    add_task("t1");
    replace_file(live("lines.txt"), "referenced lines");
    test::write_text(live(".vectordb.bin.tmp-1-2"), "a crashed save");
    test::write_text(live("queue.json.corrupt-5"), "set aside");

    auto b = back_up();
    EXPECT_EQ(b.reason, "manual");
    EXPECT_EQ(b.nodes, 2u);
    EXPECT_EQ(b.tasks, 1u);
    for (const char* file : {"vectordb.bin", "vectordb.spaces", "queue.json", "lines.txt"})
        EXPECT_EQ(inode(kept(b, file)), inode(live(file))) << file;
    for (const char* file : {".vectordb.bin.tmp-1-2", "queue.json.corrupt-5"})
        EXPECT_FALSE(fs::exists(kept(b, file))) << file;
    const uint64_t record = fs::file_size(kept(b, "backup.json"));
    EXPECT_EQ(b.bytes, record) << "linked files cost nothing";
    EXPECT_EQ(store::bytes_only_in_backups(live("")), record);

    const std::string old_graph = bytes_of(live("vectordb.bin"));
    const uint64_t old_spaces = fs::file_size(live("vectordb.spaces"));
    add_node(3);
    EXPECT_NE(inode(kept(b, "vectordb.bin")), inode(live("vectordb.bin")));
    EXPECT_EQ(inode(kept(b, "queue.json")), inode(live("queue.json")))
        << "the queue did not change";
    EXPECT_EQ(bytes_of(kept(b, "vectordb.bin")), old_graph);
    auto listed = store_->backups("A");
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ(listed->front().bytes, record + old_graph.size() + old_spaces);
    EXPECT_EQ(store::bytes_only_in_backups(live("")), record + old_graph.size() + old_spaces);
}

// A change kept in memory but not saved yet is saved before the files are linked, so the
// backup holds the state every reader sees.
TEST_F(BackupStore, SavesWhatMemoryHoldsBeforeLinking) {
    add_node(1);
    auto unsaved = store_->change_graph_unsaved(store_->origin(), "adding", [](vectordb::Graph& g) {
        g.put(note(7, "unsaved"));
        return true;
    });
    ASSERT_TRUE(unsaved.has_value());
    auto b = back_up();
    EXPECT_EQ(b.nodes, 2u);
    auto g = vectordb::load_graph_files(kept(b, "vectordb.bin"), kept(b, "vectordb.spaces"));
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->contains(7));
}

// The active project and an inactive one come back byte for byte: graph, spaces, queue,
// other files, and a file made after the backup is gone. The state replaced is kept in a
// "restore" backup; a restart loads the restored state.
TEST_F(BackupStore, RestoresExactlyTheFilesItHolds) {
    add_node(1);
    add_task("t1");
    replace_file(live("lines.txt"), "v1");
    auto b = back_up();
    const std::string graph1 = bytes_of(live("vectordb.bin"));
    const std::string spaces1 = bytes_of(live("vectordb.spaces"));
    const std::string queue1 = bytes_of(live("queue.json"));

    add_node(2);
    add_task("t2");
    replace_file(live("lines.txt"), "v2");
    replace_file(live("new.txt"), "made later");
    const std::string graph2 = bytes_of(live("vectordb.bin"));

    auto restored = store_->restore_backup("A", b.name);
    ASSERT_TRUE(restored.has_value()) << restored.error().text;
    EXPECT_EQ(restored->restored, b.name);
    EXPECT_EQ(restored->backup.reason, "restore");
    EXPECT_EQ(restored->backup.nodes, 2u);
    EXPECT_EQ(bytes_of(kept(restored->backup, "vectordb.bin")), graph2);

    EXPECT_EQ(bytes_of(live("vectordb.bin")), graph1);
    EXPECT_EQ(bytes_of(live("vectordb.spaces")), spaces1);
    EXPECT_EQ(bytes_of(live("queue.json")), queue1);
    EXPECT_EQ(bytes_of(live("lines.txt")), "v1");
    EXPECT_FALSE(fs::exists(live("new.txt")));
    EXPECT_FALSE(fs::exists(live(".restore")));
    EXPECT_EQ(ids_in_memory(), std::vector<uint64_t>{1});
    EXPECT_EQ(topics_in_memory(), std::vector<std::string>{"t1"});

    // Later writes go on from the restored state.
    add_task("t3");
    EXPECT_EQ(topics_in_memory(), (std::vector<std::string>{"t1", "t3"}));
    reopen();
    EXPECT_EQ(ids_in_memory(), std::vector<uint64_t>{1});
    EXPECT_EQ(topics_in_memory(), (std::vector<std::string>{"t1", "t3"}));

    // An inactive project: its files are replaced directly.
    replace_file(live("vectordb.bin", "B"), "old graph bytes");
    auto kept_b = back_up("B");
    replace_file(live("vectordb.bin", "B"), "newer graph bytes");
    replace_file(live("queue.json", "B"), "[]");
    ASSERT_TRUE(store_->restore_backup("B", kept_b.name).has_value());
    EXPECT_EQ(bytes_of(live("vectordb.bin", "B")), "old graph bytes");
    EXPECT_FALSE(fs::exists(live("queue.json", "B")));

    auto unknown = store_->restore_backup("A", "no-such-backup");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, FailureKind::not_found);
}

// The restore's phases run one by one and the store is reopened after each, as after a
// kill there: before the intent record the old state loads, from it on the new one, also
// when only some files were installed.
TEST_F(BackupStore, AStopBetweenRestorePhasesLeavesTheOldOrTheNewState) {
    add_node(1);
    add_task("t1");
    auto b = back_up();
    add_node(2);
    add_task("t2");
    const fs::path project = live("");
    const std::vector<uint64_t> old_ids{1, 2}, new_ids{1};

    enum class Stop { after_stage, after_commit, after_first_install };
    for (Stop stop : {Stop::after_stage, Stop::after_commit, Stop::after_first_install}) {
        SCOPED_TRACE(static_cast<int>(stop));
        const std::string graph_before = bytes_of(live("vectordb.bin"));
        auto staged = store::stage_restore(project, b.name);
        ASSERT_TRUE(staged.has_value()) << staged.error();
        if (stop != Stop::after_stage) {
            ASSERT_TRUE(store::commit_restore(*staged));
        }
        if (stop == Stop::after_first_install)
            fs::rename(store::staged_files_dir(project) / "vectordb.bin", live("vectordb.bin"));
        // A backup that was being built when the process died.
        fs::create_directories(live("backups/.partial-x"));
        test::write_text(live("backups/.partial-x/vectordb.bin"), "half");

        reopen();
        EXPECT_FALSE(fs::exists(live(".restore")));
        EXPECT_FALSE(fs::exists(live("backups/.partial-x")));
        if (stop == Stop::after_stage) {
            EXPECT_EQ(ids_in_memory(), old_ids);
            EXPECT_EQ(topics_in_memory(), (std::vector<std::string>{"t1", "t2"}));
            EXPECT_EQ(bytes_of(live("vectordb.bin")), graph_before);
        } else {
            EXPECT_EQ(ids_in_memory(), new_ids);
            EXPECT_EQ(topics_in_memory(), std::vector<std::string>{"t1"});
            EXPECT_EQ(bytes_of(live("vectordb.bin")), bytes_of(kept(b, "vectordb.bin")));
            // Back to the old state for the next round.
            add_node(2);
            add_task("t2");
        }
    }
}

// A disk with less free space than the policy asks refuses the backup, leaves no trace,
// and refuses a destructive change that needed it with a reason; nothing changes.
TEST_F(BackupStore, RefusesABackupTheDiskCannotTake) {
    add_node(1);
    auto earlier = back_up();
    add_node(2);
    store::BackupPolicy policy = no_hourly();
    policy.min_free_bytes = UINT64_MAX;
    store_->set_backup_policy(policy);
    const std::string graph = bytes_of(live("vectordb.bin"));

    auto made = store_->back_up("A", "manual");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, FailureKind::save_failed);
    EXPECT_NE(made.error().text.find("bytes free"), std::string::npos) << made.error().text;

    auto refused = store_->back_up_before(store_->origin(), "clear-all", "clearing the graph");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, FailureKind::save_failed);
    EXPECT_TRUE(refused->text.starts_with("Could not take a backup before clearing the graph: "))
        << refused->text;
    EXPECT_NE(refused->text.find("nothing was changed"), std::string::npos);

    auto restored = store_->restore_backup("A", earlier.name);
    ASSERT_FALSE(restored.has_value());
    EXPECT_TRUE(restored.error().text.starts_with("Could not take a backup before restoring"))
        << restored.error().text;

    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(live("backups")))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{earlier.name}) << "no partial backup is left";
    EXPECT_EQ(bytes_of(live("vectordb.bin")), graph);
    EXPECT_EQ(ids_in_memory(), (std::vector<uint64_t>{1, 2}));
}

// After a save, an "hourly" backup is taken when the newest is older than the interval;
// the disk share prunes the oldest but never the newest.
TEST_F(BackupStore, TakesHourlyBackupsAndKeepsWithinTheDiskShare) {
    auto reasons = [&] {
        std::vector<std::string> out;
        auto listed = store_->backups("A");
        for (const auto& b : *listed) out.push_back(b.reason);
        return out;
    };
    store::BackupPolicy every_save = no_hourly();
    every_save.hourly_ms = 0;
    store_->set_backup_policy(every_save);
    add_node(1);
    add_task("t1");
    EXPECT_EQ(reasons(), (std::vector<std::string>{"hourly", "hourly"}));
    EXPECT_EQ(store_->backups("A")->front().tasks, 1u);

    store_->set_backup_policy(store::kDefaultBackupPolicy);
    back_up();
    add_node(2);
    add_task("t2");
    EXPECT_EQ(reasons(), (std::vector<std::string>{"manual", "hourly", "hourly"}))
        << "the newest is less than an hour old";

    // Backups that hold bytes of their own, with a share of free space none of them fits.
    store::BackupPolicy no_room = no_hourly();
    no_room.max_share_of_free = 0;
    store_->set_backup_policy(no_room);
    add_node(3);
    auto newest = back_up();
    auto left = store_->backups("A");
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().name, newest.name);
    EXPECT_EQ(left->front().nodes, 3u);
}

}  // namespace
}  // namespace ekke
