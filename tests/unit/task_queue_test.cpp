/*
 * Tests TaskQueueStore, the in-memory task queue, and its JSON file format, using small helpers
 * that either build a store straight from a TaskQueueInner or load one from a temporary directory.
 * A store wraps an inner value holding the tasks in order plus next_id; copies of a store share
 * it, replace_inner swaps its contents, and snapshot returns it for comparison. The TaskQueueStore
 * cases cover id allocation, get_next, complete, list, update, delete, reorder and clear_done. The
 * QueueFile cases pin the exact byte layout of encode_queue_file, strict decoding, and load_file's
 * outcomes, including moving an undecodable file aside before starting empty.
 */
#include "store/task_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/files.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;

// Collects load_file's messages for every test; nothing reads them back.
std::ostringstream err_sink;

// Only .value is kept, so a missing file and a set-aside file both give an empty store; the
// outcome is dropped.
store::TaskQueueStore load_queue(const fs::path& path) {
    return store::TaskQueueStore(store::TaskQueueStore::load_file(path, err_sink).value);
}

// Owns a fresh directory from mkdtemp and removes it with everything inside on destruction; the
// error_code overload keeps the destructor from throwing.
class QueueDir {
  public:
    QueueDir() {
        char tmpl[] = "/tmp/ekke-queue-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in the array in place, so the template must be a writable
        // array rather than a string literal.
        path_ = ::mkdtemp(tmpl);
    }
    ~QueueDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write_raw(const fs::path& path, const std::string& bytes) {
    // Binary mode writes the bytes exactly, with no newline translation.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// If the file can't be read this fails the current test and returns an empty string, so the
// comparison that follows fails too instead of dereferencing nothing.
std::string read_raw(const fs::path& path) {
    auto text = files::read_file(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

// Builds a task whose topic is "topic " plus the id and whose created_at is 1000 + id, so task(3,
// …) is stamped 1003; completed_at stays unset.
store::QueueTask task(uint64_t id, store::TaskStatus status,
                      std::optional<std::string> description = std::nullopt) {
    store::QueueTask t;
    t.id = id;
    t.topic = "topic " + std::to_string(id);
    t.description = std::move(description);
    t.status = status;
    t.created_at = 1000 + id;
    return t;
}

std::vector<uint64_t> ids_of(const std::vector<store::QueueTask>& tasks) {
    std::vector<uint64_t> out;
    for (const auto& t : tasks) out.push_back(t.id);
    return out;
}

// Builds a store in memory with the given tasks and next_id, without touching disk.
store::TaskQueueStore store_of(std::vector<store::QueueTask> tasks, uint64_t next_id) {
    return store::TaskQueueStore(store::TaskQueueInner{std::move(tasks), next_id});
}

// Two tasks as written on disk: every key present, absent values as null.
const std::string kTwoTaskFile = R"({
  "tasks": [
    {
      "id": 1,
      "topic": "Refactor auth middleware",
      "description": null,
      "status": "pending",
      "created_at": 1700000000000,
      "completed_at": null
    },
    {
      "id": 2,
      "topic": "Check \"quotes\" and ünïcode",
      "description": "line one\nline two",
      "status": "done",
      "created_at": 1700000000001,
      "completed_at": 1700000009999
    }
  ],
  "next_id": 3
})";

// New ids come from next_id, not from the largest id present: after deleting 2, and later 4, the
// following ids are still 4 and then 5.
TEST(TaskQueueStore, IdsComeFromNextIdAndNeverGoBack) {
    QueueDir dir;
    // The path lies under a directory that does not exist, which loads as an empty store with
    // next_id 1.
    auto store = load_queue(dir.path() / "missing" / "queue.json");
    EXPECT_EQ(store.enqueue("a", std::nullopt), 1u);
    EXPECT_EQ(store.enqueue("b", "details"), 2u);
    EXPECT_EQ(store.enqueue("c", std::nullopt), 3u);
    EXPECT_TRUE(store.delete_task(2));
    EXPECT_FALSE(store.delete_task(2));
    EXPECT_EQ(store.enqueue("d", std::nullopt), 4u);
    EXPECT_EQ(ids_of(store.list(true)), (std::vector<uint64_t>{1, 3, 4}));
    // Deleting the newest task does not hand its id out again either.
    EXPECT_TRUE(store.delete_task(4));
    EXPECT_EQ(store.enqueue("e", std::nullopt), 5u);
    // Loading a missing file writes nothing.
    EXPECT_TRUE(entries(dir.path()).empty());

    auto all = store.list(true);
    EXPECT_EQ(all[0].topic, "a");
    EXPECT_EQ(all[0].status, store::TaskStatus::Pending);
    // created_at comes from the clock, so only its being set is checked.
    EXPECT_GT(all[0].created_at, 0u);
    EXPECT_FALSE(all[0].completed_at.has_value());
}

// Nothing is trimmed, and an empty description stays present rather than turning into nullopt.
TEST(TaskQueueStore, EnqueueKeepsTopicAndDescriptionAsGiven) {
    store::TaskQueueStore store;
    store.enqueue("  spaced  ", std::string());
    auto t = store.list(false).at(0);
    EXPECT_EQ(t.topic, "  spaced  ");
    ASSERT_TRUE(t.description.has_value());
    EXPECT_EQ(*t.description, "");
}

// get_next scans in list order for the first Pending task, marks it InProgress and returns it.
// Here 1 (InProgress) and 2 (Done) are passed over, 3 and then 4 are taken, and a third call finds
// nothing.
TEST(TaskQueueStore, GetNextTakesFirstPendingAndSkipsInProgress) {
    auto store =
        store_of({task(1, store::TaskStatus::InProgress), task(2, store::TaskStatus::Done),
                  task(3, store::TaskStatus::Pending), task(4, store::TaskStatus::Pending)},
                 5);
    auto first = store.get_next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, 3u);
    EXPECT_EQ(first->status, store::TaskStatus::InProgress);
    auto second = store.get_next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, 4u);
    EXPECT_FALSE(store.get_next().has_value());

    std::vector<store::TaskStatus> statuses;
    for (const auto& t : store.list(true)) statuses.push_back(t.status);
    EXPECT_EQ(statuses, (std::vector<store::TaskStatus>{
                            store::TaskStatus::InProgress, store::TaskStatus::Done,
                            store::TaskStatus::InProgress, store::TaskStatus::InProgress}));
}

// complete sets Done and a fresh completed_at from any state, including a task already Done; the
// clock's stamp is larger than the old value of 5. An unknown id returns nullopt and leaves the
// store untouched.
TEST(TaskQueueStore, CompleteMarksDoneFromAnyStateAndRefreshesStamp) {
    auto done = task(3, store::TaskStatus::Done);
    done.completed_at = 5;
    auto store = store_of(
        {task(1, store::TaskStatus::Pending), task(2, store::TaskStatus::InProgress), done}, 4);
    auto before = store.snapshot();

    EXPECT_FALSE(store.complete(99).has_value());
    EXPECT_EQ(store.snapshot(), before);

    for (uint64_t id : {1, 2, 3}) {
        auto t = store.complete(id);
        ASSERT_TRUE(t.has_value()) << id;
        EXPECT_EQ(t->id, id);
        EXPECT_EQ(t->status, store::TaskStatus::Done);
        ASSERT_TRUE(t->completed_at.has_value());
        EXPECT_GT(*t->completed_at, 5u);
        // complete does not move tasks, so ids 1 to 3 remain at index id − 1.
        EXPECT_EQ(store.list(true)[id - 1], *t);
    }
    EXPECT_TRUE(store.list(false).empty());
}

// list(false) drops Done tasks. pending_count counts only Pending tasks (1 here), while
// active_count counts Pending and InProgress together (2).
TEST(TaskQueueStore, ListLeavesOutDoneUnlessAsked) {
    auto store = store_of({task(1, store::TaskStatus::Pending), task(2, store::TaskStatus::Done),
                           task(3, store::TaskStatus::InProgress)},
                          4);
    EXPECT_EQ(ids_of(store.list(false)), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(ids_of(store.list(true)), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(store.pending_count(), 1u);
    EXPECT_EQ(store.active_count(), 2u);
}

TEST(TaskQueueStore, UpdateReplacesTopicAndDescriptionOnly) {
    auto original = task(2, store::TaskStatus::InProgress, "old detail");
    original.completed_at = 77;
    auto store = store_of({task(1, store::TaskStatus::Pending), original}, 3);

    // A nullopt description clears the old one; status and both timestamps are kept.
    EXPECT_TRUE(store.update(2, "new topic", std::nullopt));
    auto updated = store.list(true).at(1);
    EXPECT_EQ(updated.topic, "new topic");
    EXPECT_FALSE(updated.description.has_value());
    EXPECT_EQ(updated.status, store::TaskStatus::InProgress);
    EXPECT_EQ(updated.created_at, original.created_at);
    EXPECT_EQ(updated.completed_at, original.completed_at);

    EXPECT_TRUE(store.update(2, "again", "fresh"));
    EXPECT_EQ(store.list(true).at(1).description, std::optional<std::string>("fresh"));

    auto before = store.snapshot();
    EXPECT_FALSE(store.update(9, "x", std::nullopt));
    EXPECT_EQ(store.snapshot(), before);
}

TEST(TaskQueueStore, DeleteRemovesEveryTaskWithTheId) {
    // Hand-edited files can repeat an id; delete removes all of them, update the first.
    auto store = store_of({task(1, store::TaskStatus::Pending), task(2, store::TaskStatus::Pending),
                           task(1, store::TaskStatus::Done), task(3, store::TaskStatus::Pending)},
                          4);
    // Only the first task with id 1 changes, at index 0; the later one at index 2 keeps "topic 1".
    EXPECT_TRUE(store.update(1, "first only", std::nullopt));
    EXPECT_EQ(store.list(true)[0].topic, "first only");
    EXPECT_EQ(store.list(true)[2].topic, "topic 1");
    EXPECT_TRUE(store.delete_task(1));
    EXPECT_EQ(ids_of(store.list(true)), (std::vector<uint64_t>{2, 3}));
}

// reorder moves each listed id that is known and not yet placed to the front, in the listed order,
// then appends the remaining tasks in their old order. Tracing {3, 99, 1, 3}: 3 is taken, 99 is
// unknown, 1 is taken, the second 3 is skipped, and then 2 and 4 follow, giving 3, 1, 2, 4.
TEST(TaskQueueStore, ReorderTakesListedIdsThenTheRest) {
    struct Case {
        std::vector<uint64_t> ids;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {{3, 99, 1, 3}, {3, 1, 2, 4}},  // unknown and repeated ids skipped
        {{}, {1, 2, 3, 4}},             // empty list keeps the order
        {{4, 3, 2, 1}, {4, 3, 2, 1}},   // full permutation
        {{2, 2, 2}, {2, 1, 3, 4}},      // repeats only
        {{42, 43}, {1, 2, 3, 4}},       // nothing known
        {{4}, {4, 1, 2, 3}},            // missing ids keep their relative order
    };
    for (const auto& c : cases) {
        auto store =
            store_of({task(1, store::TaskStatus::Pending), task(2, store::TaskStatus::Done),
                      task(3, store::TaskStatus::InProgress), task(4, store::TaskStatus::Pending)},
                     5);
        auto before = store.list(true);
        store.reorder(c.ids);
        auto after = store.list(true);
        EXPECT_EQ(ids_of(after), c.expected) << ::testing::PrintToString(c.ids);
        // Tasks move whole: nothing is lost, duplicated or altered.
        for (const auto& t : after) EXPECT_EQ(t, before[t.id - 1]);
        // next_id is not touched by reordering.
        EXPECT_EQ(store.snapshot().next_id, 5u);
    }
}

// When id 7 appears twice, one listed 7 moves only one task, the first in current order. So {1, 7}
// places 1, then a, and b stays behind with the rest.
TEST(TaskQueueStore, ReorderWithRepeatedTaskIdsMovesOneAtATime) {
    auto a = task(7, store::TaskStatus::Pending);
    auto b = task(7, store::TaskStatus::Done);
    b.topic = "second seven";
    auto store = store_of({a, task(1, store::TaskStatus::Pending), b}, 8);
    store.reorder({1, 7});
    auto after = store.list(true);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].id, 1u);
    EXPECT_EQ(after[1], a);
    EXPECT_EQ(after[2], b);
}

TEST(TaskQueueStore, ClearDoneKeepsOrderAndNextId) {
    auto store =
        store_of({task(1, store::TaskStatus::Done), task(2, store::TaskStatus::Pending),
                  task(3, store::TaskStatus::Done), task(4, store::TaskStatus::InProgress)},
                 9);
    // The three counts here match Pending 1 (task 2), InProgress 1 (task 4) and Done 2 (tasks 1
    // and 3).
    EXPECT_EQ(store.counts(), (store::QueueCounts{1, 1, 2}));
    EXPECT_EQ(store.clear_done(), (std::vector<uint64_t>{1, 3})) << "the removed ids, in order";
    EXPECT_EQ(ids_of(store.list(true)), (std::vector<uint64_t>{2, 4}));
    EXPECT_EQ(store.ids(), (std::vector<uint64_t>{2, 4}));
    EXPECT_EQ(store.counts(), (store::QueueCounts{1, 1, 0}));
    EXPECT_TRUE(store.clear_done().empty());
    EXPECT_EQ(store.find(4), task(4, store::TaskStatus::InProgress));
    EXPECT_EQ(store.find(3), std::nullopt);
    // clear_done leaves next_id at 9, so the next enqueue still gets 9.
    EXPECT_EQ(store.enqueue("next", std::nullopt), 9u);
}

// A copy of a store shares its queue with the original. replace_inner puts other's contents into
// that shared queue, but does not link the store to other afterwards.
TEST(TaskQueueStore, CopiesShareTheQueueAndReplaceInnerKeepsTheHandle) {
    store::TaskQueueStore shared;
    store::TaskQueueStore copy = shared;
    shared.enqueue("seen by both", std::nullopt);
    EXPECT_EQ(copy.list(false).size(), 1u);

    auto other =
        store_of({task(5, store::TaskStatus::Pending), task(6, store::TaskStatus::Done)}, 12);
    copy.replace_inner(other);
    EXPECT_EQ(ids_of(shared.list(true)), (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(shared.enqueue("after switch", std::nullopt), 12u);
    // The source store stays independent.
    EXPECT_EQ(ids_of(other.list(true)), (std::vector<uint64_t>{5, 6}));
    other.enqueue("only in other", std::nullopt);
    EXPECT_EQ(ids_of(shared.list(true)), (std::vector<uint64_t>{5, 6, 12}));

    // Replacing a store with itself is harmless.
    shared.replace_inner(copy);
    EXPECT_EQ(ids_of(shared.list(true)), (std::vector<uint64_t>{5, 6, 12}));
}

// Decoding and re-encoding must give back the identical text, including the two-space layout, the
// escaped quotes, the non-ASCII letters and the \n escape; save writes those same bytes.
TEST(QueueFile, BytesRoundTripExactly) {
    auto inner = store::decode_queue_file(kTwoTaskFile);
    ASSERT_TRUE(inner.has_value()) << inner.error();
    ASSERT_EQ(inner->tasks.size(), 2u);
    EXPECT_EQ(inner->tasks[1].status, store::TaskStatus::Done);
    EXPECT_EQ(inner->tasks[1].description, std::optional<std::string>("line one\nline two"));
    EXPECT_EQ(inner->tasks[1].completed_at, std::optional<uint64_t>(1700000009999));
    EXPECT_EQ(store::encode_queue_file(*inner).value(), kTwoTaskFile);

    QueueDir dir;
    auto path = dir.path() / "queue.json";
    write_raw(path, kTwoTaskFile);
    auto store = load_queue(path);
    EXPECT_EQ(store.snapshot(), *inner);
    ASSERT_TRUE(store.save(path).has_value());
    EXPECT_EQ(read_raw(path), kTwoTaskFile);
    // Only queue.json is left in the directory, so save leaves no other file behind.
    EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"queue.json"});
}

// An empty queue starts ids at 1 and writes tasks as an empty array.
TEST(QueueFile, EmptyQueueLayout) {
    EXPECT_EQ(store::encode_queue_file(store::TaskQueueInner{}).value(),
              "{\n  \"tasks\": [],\n  \"next_id\": 1\n}");
}

TEST(QueueFile, TaskListIsCompactInFieldOrder) {
    auto inner = store::decode_queue_file(kTwoTaskFile).value();
    // encode_task_list writes compact JSON with the keys in field order (id, topic, description,
    // status, created_at, completed_at) and absent values as null.
    EXPECT_EQ(
        store::encode_task_list({inner.tasks[0]}),
        R"([{"id":1,"topic":"Refactor auth middleware","description":null,"status":"pending",)"
        R"("created_at":1700000000000,"completed_at":null}])");
    EXPECT_EQ(store::encode_task_list({}), "[]");
}

TEST(QueueFile, LenientOnOptionalsAndUnknownKeys) {
    // Unknown keys at either level are ignored, and a missing description or completed_at decodes
    // as nullopt.
    auto inner = store::decode_queue_file(
        R"({"extra":true,"tasks":[{"id":1,"topic":"t","status":"in_progress","created_at":5,"note":1}],"next_id":10})");
    ASSERT_TRUE(inner.has_value()) << inner.error();
    EXPECT_FALSE(inner->tasks[0].description.has_value());
    EXPECT_FALSE(inner->tasks[0].completed_at.has_value());
    EXPECT_EQ(inner->tasks[0].status, store::TaskStatus::InProgress);
    EXPECT_EQ(inner->next_id, 10u);  // taken as stored, not recomputed
}

// Each text breaks one rule: an unknown status next to a good task, a missing next_id, missing
// tasks, a missing topic, a negative id, a fractional id, a non-string topic, a status in the
// wrong case, a non-number completed_at, tasks as an object, trailing text, an unclosed object, a
// top-level array, and empty text. Any one of them fails the whole decode.
TEST(QueueFile, AnyBadPartRejectsTheWholeText) {
    const std::string good_task = R"({"id":1,"topic":"t","status":"pending","created_at":5})";
    const std::vector<std::string> bad = {
        R"({"tasks":[)" + good_task +
            R"(,{"id":2,"topic":"t","status":"waiting","created_at":5}],"next_id":3})",
        R"({"tasks":[)" + good_task + R"(]})",
        R"({"next_id":3})",
        R"({"tasks":[{"id":1,"status":"pending","created_at":5}],"next_id":2})",
        R"({"tasks":[{"id":-1,"topic":"t","status":"pending","created_at":5}],"next_id":2})",
        R"({"tasks":[{"id":1.5,"topic":"t","status":"pending","created_at":5}],"next_id":2})",
        R"({"tasks":[{"id":1,"topic":7,"status":"pending","created_at":5}],"next_id":2})",
        R"({"tasks":[{"id":1,"topic":"t","status":"PENDING","created_at":5}],"next_id":2})",
        R"({"tasks":[{"id":1,"topic":"t","status":"pending","created_at":5,"completed_at":"x"}],"next_id":2})",
        R"({"tasks":{},"next_id":1})",
        R"({"tasks":[],"next_id":1} trailing)",
        R"({"tasks":[],"next_id":1)",
        R"([])",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(store::decode_queue_file(text).has_value()) << text;
}

TEST(QueueFile, UndecodableFileIsMovedAsideAndQueueStartsEmpty) {
    QueueDir dir;
    auto path = dir.path() / "queue.json";
    std::string original = kTwoTaskFile;
    // Six characters is the length of "done" with its quotes; "archived" is not a known status, so
    // decoding fails.
    original.replace(original.find("\"done\""), 6, "\"archived\"");
    write_raw(path, original);

    auto loaded = store::TaskQueueStore::load_file(path, err_sink);
    EXPECT_EQ(loaded.outcome, store::LoadOutcome::SetAside);
    EXPECT_FALSE(loaded.error.empty());
    EXPECT_EQ(loaded.value, store::TaskQueueInner{});
    ASSERT_TRUE(loaded.moved_to.has_value());
    EXPECT_EQ(loaded.moved_to->parent_path(), dir.path());
    // rfind at position 0 tests for the "queue.json.corrupt-" prefix.
    EXPECT_EQ(loaded.moved_to->filename().string().rfind("queue.json.corrupt-", 0), 0u);
    EXPECT_EQ(read_raw(*loaded.moved_to), original);
    EXPECT_FALSE(fs::exists(path));

    // The next save writes a fresh file and leaves the refused one alone.
    store::TaskQueueStore store(loaded.value);
    EXPECT_EQ(store.enqueue("fresh", std::nullopt), 1u);
    // The save writes a new queue.json beside the moved file, and that file's bytes are checked to
    // be unchanged.
    ASSERT_TRUE(store.save(path).has_value());
    EXPECT_EQ(load_queue(path).snapshot(), store.snapshot());
    EXPECT_EQ(read_raw(*loaded.moved_to), original);
}

TEST(QueueFile, LoadThroughStoreAlsoMovesAside) {
    QueueDir dir;
    auto path = dir.path() / "queue.json";
    // An empty file also fails to decode, so loading through the store moves it aside and leaves
    // only the renamed file.
    write_raw(path, "");
    auto store = load_queue(path);
    EXPECT_EQ(store.snapshot(), store::TaskQueueInner{});
    auto names = entries(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].string().rfind("queue.json.corrupt-", 0), 0u);
}

TEST(QueueFile, LoadReportsMissingAndLoaded) {
    QueueDir dir;
    auto path = dir.path() / "queue.json";
    auto missing = store::TaskQueueStore::load_file(path, err_sink);
    EXPECT_EQ(missing.outcome, store::LoadOutcome::Absent);
    EXPECT_FALSE(missing.moved_to.has_value());

    write_raw(path, kTwoTaskFile);
    auto loaded = store::TaskQueueStore::load_file(path, err_sink);
    EXPECT_EQ(loaded.outcome, store::LoadOutcome::Loaded);
    EXPECT_EQ(loaded.value.next_id, 3u);
    // Loading does not rewrite the file.
    EXPECT_EQ(read_raw(path), kTwoTaskFile);
}

TEST(QueueFile, SaveCreatesParentsAndReportsFailure) {
    QueueDir dir;
    store::TaskQueueStore store;
    store.enqueue("t", std::nullopt);
    auto nested = dir.path() / "projects" / "abc" / "queue.json";
    // save creates the missing projects/abc directories.
    ASSERT_TRUE(store.save(nested).has_value());
    EXPECT_EQ(load_queue(nested).snapshot(), store.snapshot());

    // A regular file where the parent directory should be.
    write_raw(dir.path() / "blocker", "x");
    // A regular file sits where a directory is needed, so save returns an error with text instead
    // of writing.
    auto failed = store.save(dir.path() / "blocker" / "queue.json");
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().empty());
}

}  // namespace
}  // namespace ekke
