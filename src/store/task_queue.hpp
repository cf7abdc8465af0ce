#pragma once
// The persistent research-task queue of the active project: its records, the
// queue.json format and the shared in-memory store every request works on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_load.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace ekke::store {

enum class TaskStatus { Pending, InProgress, Done };

// "pending", "in_progress", "done".
std::string_view task_status_name(TaskStatus status);
std::optional<TaskStatus> parse_task_status(std::string_view name);

struct QueueTask {
    uint64_t id = 0;
    std::string topic;
    std::optional<std::string> description;
    TaskStatus status = TaskStatus::Pending;
    uint64_t created_at = 0;
    std::optional<uint64_t> completed_at;

    bool operator==(const QueueTask&) const = default;
};

// How many tasks are in each state.
struct QueueCounts {
    uint64_t pending = 0;
    uint64_t in_progress = 0;
    uint64_t done = 0;

    bool operator==(const QueueCounts&) const = default;
};

struct TaskQueueInner {
    std::vector<QueueTask> tasks;  // queue order
    uint64_t next_id = 1;          // only grows

    bool operator==(const TaskQueueInner&) const = default;
};

// Field-ordered JSON of one task (all six keys, absent values as null).
// Also found by nlohmann's ADL, so `nlohmann::ordered_json(tasks)` works.
void to_json(nlohmann::ordered_json& out, const QueueTask& task);
nlohmann::ordered_json task_to_json(const QueueTask& task);
// Compact JSON array of tasks, keys in field order (the REST list answer).
std::string encode_task_list(const std::vector<QueueTask>& tasks);

// queue.json text: two-space pretty JSON in field order, no trailing newline.
Result<std::string> encode_queue_file(const TaskQueueInner& inner);
// Strict whole-text decode; any bad key, type or status fails the whole text.
Result<TaskQueueInner> decode_queue_file(std::string_view text);

// What `TaskQueueStore::load_file` found at the path.
using QueueFileLoad = FileLoad<TaskQueueInner>;

// Shared handle to the queue; copies share the same queue. Every operation takes
// the lock once and throws LockPoisoned ("queue lock poisoned") on a poisoned lock.
// Operations never save; callers save after a change.
struct TaskQueueStore {
    std::shared_ptr<Locked<TaskQueueInner>> queue;

    // A fresh empty queue (next_id 1).
    TaskQueueStore();
    explicit TaskQueueStore(TaskQueueInner inner);

    // Reads the queue file: a missing file gives an empty queue; an undecodable one is
    // renamed aside ("<name>.corrupt-<ms>", said on `err`) and gives an empty queue; one
    // that cannot be read is reported Unreadable and left in place.
    static QueueFileLoad load_file(const std::filesystem::path& path, std::ostream& err);

    // Creates missing parent directories, then replaces the file atomically.
    Status save(const std::filesystem::path& path) const;
    // The file text of the current queue; `under_lock` runs while the queue's read lock
    // is still held (to take a save generation that matches the text).
    Result<std::string> encode(const std::function<void()>& under_lock = {}) const;

    uint64_t enqueue(std::string topic, std::optional<std::string> description);
    // Takes the first pending task, marks it in progress and returns a copy.
    std::optional<QueueTask> get_next();
    // Marks the first task with the id done (whatever its state) and stamps completed_at.
    std::optional<QueueTask> complete(uint64_t id);
    std::vector<QueueTask> list(bool include_done) const;
    // A copy of the task with the id, if there is one.
    std::optional<QueueTask> find(uint64_t id) const;
    // Every task's id in queue order, done ones included.
    std::vector<uint64_t> ids() const;
    // Replaces topic and description (an absent description clears it).
    bool update(uint64_t id, std::string topic, std::optional<std::string> description);
    // Removes every task with the id ("delete" of the queue's operations).
    bool delete_task(uint64_t id);
    // Listed ids first (unknown and repeated ids skipped), then the rest in old order.
    void reorder(const std::vector<uint64_t>& ids);
    // Removes the done tasks; answers their ids in queue order.
    std::vector<uint64_t> clear_done();
    uint64_t pending_count() const;
    // Tasks not done (pending or in progress).
    uint64_t active_count() const;
    // The count of each state, all taken under one lock.
    QueueCounts counts() const;
    // Copies the other store's content (its read lock only), then installs it here.
    void replace_inner(const TaskQueueStore& other);
    // A copy of the whole queue.
    TaskQueueInner snapshot() const;
    // Appends the tasks `make` answers for the queue as it is (their ids from its next_id on),
    // all under one lock; answers the tasks added.
    std::vector<QueueTask> append(
        const std::function<std::vector<QueueTask>(const TaskQueueInner&)>& make);
};

}  // namespace ekke::store
