/*
 * Holds the task queue: its JSON encoding and strict decoding, and the in-memory store that
 * requests share. `TaskQueueStore` wraps one `TaskQueueInner` behind a `Locked` held by
 * `shared_ptr`, so copies of the store act on the same queue. Each operation takes that lock once,
 * a read lock for queries and a write lock for changes, and works on the tasks in queue order.
 * Nothing is saved by the operations themselves. `encode`/`save` turn a read-locked view into
 * queue.json text, and `load_file`/`decode_queue_file` turn it back.
 */
#include "store/task_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "store/projects.hpp"
#include "util/files.hpp"
#include "util/json_decode.hpp"
#include "util/json_optional.hpp"

namespace ekke::store {

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Status names must match exactly, including case. Anything else throws, which fails the decode of
// the whole file.
TaskStatus decode_status(const jd::json& v) {
    std::string name = jd::as_string(v);
    if (auto status = parse_task_status(name)) return *status;
    throw jd::DecodeError("unknown variant `" + name +
                          "`, expected one of `pending`, `in_progress`, `done`");
}

// The four fields read by `u64_field`/`string_field`/`required` must be present. The `opt_*`
// readers leave description and completed_at empty when absent.
QueueTask decode_task(const jd::json& v) {
    const auto& obj = jd::object(v, "QueueTask");
    QueueTask task;
    task.id = jd::u64_field(obj, "id");
    task.topic = jd::string_field(obj, "topic");
    task.description = jd::opt_string(obj, "description");
    task.status = decode_status(jd::required(obj, "status"));
    task.created_at = jd::u64_field(obj, "created_at");
    task.completed_at = jd::opt_u64(obj, "completed_at");
    return task;
}

// `tasks` must be an array, and `next_id` is taken as stored without being checked against the
// task ids.
TaskQueueInner decode_inner(const jd::json& v) {
    const auto& obj = jd::object(v, "TaskQueueInner");
    const auto& tasks = jd::required(obj, "tasks");
    if (!tasks.is_array()) jd::invalid_type(tasks, "a sequence");
    TaskQueueInner inner;
    inner.tasks.reserve(tasks.size());
    for (const auto& t : tasks) inner.tasks.push_back(decode_task(t));
    inner.next_id = jd::u64_field(obj, "next_id");
    return inner;
}

}  // namespace

std::string_view task_status_name(TaskStatus status) {
    switch (status) {
        case TaskStatus::Pending:
            return "pending";
        case TaskStatus::InProgress:
            return "in_progress";
        case TaskStatus::Done:
            return "done";
    }
    // Reached only for a value outside the three enumerators, which is then named "pending".
    return "pending";
}

std::optional<TaskStatus> parse_task_status(std::string_view name) {
    if (name == "pending") return TaskStatus::Pending;
    if (name == "in_progress") return TaskStatus::InProgress;
    if (name == "done") return TaskStatus::Done;
    return std::nullopt;
}

// `ordered_json` keeps insertion order, so the keys come out in field order. Every key is always
// written, with absent optionals as null.
void to_json(ordered_json& out, const QueueTask& task) {
    out = ordered_json::object();
    out["id"] = task.id;
    out["topic"] = task.topic;
    out["description"] = or_null<ordered_json>(task.description);
    out["status"] = std::string(task_status_name(task.status));
    out["created_at"] = task.created_at;
    out["completed_at"] = or_null<ordered_json>(task.completed_at);
}

ordered_json task_to_json(const QueueTask& task) {
    ordered_json out;
    to_json(out, task);
    return out;
}

// `dump(-1)` gives the compact form with no indentation.
std::string encode_task_list(const std::vector<QueueTask>& tasks) {
    ordered_json arr = ordered_json::array();
    for (const auto& t : tasks) arr.push_back(task_to_json(t));
    // Texts arrive as decoded JSON, so they are valid UTF-8; replace rather than throw regardless.
    return arr.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// `dump` with the default strict handler throws on invalid UTF-8. That throw becomes a failed
// Result here instead of escaping.
Result<std::string> encode_queue_file(const TaskQueueInner& inner) {
    ordered_json doc = ordered_json::object();
    ordered_json tasks = ordered_json::array();
    for (const auto& t : inner.tasks) tasks.push_back(task_to_json(t));
    doc["tasks"] = std::move(tasks);
    doc["next_id"] = inner.next_id;
    try {
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

// A syntax error fails with the parser's message, and shape errors are handled by `jd::decode`
// around `decode_inner`.
Result<TaskQueueInner> decode_queue_file(std::string_view text) {
    jd::json doc;
    try {
        doc = jd::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    return jd::decode([&] { return decode_inner(doc); });
}

TaskQueueStore::TaskQueueStore() : TaskQueueStore(TaskQueueInner{}) {}

// The lock is named "queue", which is the name a poisoned-lock error reports.
TaskQueueStore::TaskQueueStore(TaskQueueInner inner)
    : queue(std::make_shared<Locked<TaskQueueInner>>("queue", std::move(inner))) {}

QueueFileLoad TaskQueueStore::load_file(const fs::path& path, std::ostream& err) {
    return load_stored<TaskQueueInner>(path, ".corrupt", decode_queue_file, err);
}

// `q` holds the read lock until return, so both `under_lock` and the encoding see the same queue
// state.
Result<std::string> TaskQueueStore::encode(const std::function<void()>& under_lock) const {
    auto q = queue->read();
    if (under_lock) under_lock();
    return encode_queue_file(*q);
}

// The text is produced first, and the read lock is released when `encode` returns. Directory
// creation and the file write therefore run without holding the queue lock.
Status TaskQueueStore::save(const fs::path& path) const {
    auto text = encode();
    if (!text) return fail(text.error());
    if (path.has_parent_path()) {
        if (auto made = files::create_dirs(path.parent_path()); !made) return made;
    }
    return files::write_file_atomic(path, *text);
}

// The id is assigned under the write lock, so concurrent enqueues never share an id. For example,
// with next_id 5 the task gets id 5 and next_id becomes 6.
uint64_t TaskQueueStore::enqueue(std::string topic, std::optional<std::string> description) {
    QueueTask task;
    task.topic = std::move(topic);
    task.description = std::move(description);
    task.status = TaskStatus::Pending;
    task.created_at = now_ms();
    auto q = queue->write();
    task.id = q->next_id;
    q->tasks.push_back(std::move(task));
    q->next_id += 1;
    return q->tasks.back().id;
}

// Tasks already in progress or done are skipped. The returned copy is taken after the change, so
// it shows InProgress.
std::optional<QueueTask> TaskQueueStore::get_next() {
    auto q = queue->write();
    for (auto& task : q->tasks) {
        if (task.status == TaskStatus::Pending) {
            task.status = TaskStatus::InProgress;
            return task;
        }
    }
    return std::nullopt;
}

// The time is read before the lock is taken. Completing an already-done task stamps completed_at
// again.
std::optional<QueueTask> TaskQueueStore::complete(uint64_t id) {
    uint64_t now = now_ms();
    auto q = queue->write();
    for (auto& task : q->tasks) {
        if (task.id == id) {
            task.status = TaskStatus::Done;
            task.completed_at = now;
            return task;
        }
    }
    return std::nullopt;
}

std::vector<QueueTask> TaskQueueStore::list(bool include_done) const {
    auto q = queue->read();
    std::vector<QueueTask> out;
    out.reserve(q->tasks.size());
    for (const auto& task : q->tasks) {
        if (include_done || task.status != TaskStatus::Done) out.push_back(task);
    }
    return out;
}

std::optional<QueueTask> TaskQueueStore::find(uint64_t id) const {
    auto q = queue->read();
    auto it = std::ranges::find(q->tasks, id, &QueueTask::id);
    if (it == q->tasks.end()) return std::nullopt;
    return *it;
}

std::vector<uint64_t> TaskQueueStore::ids() const {
    auto q = queue->read();
    std::vector<uint64_t> out;
    out.reserve(q->tasks.size());
    for (const auto& task : q->tasks) out.push_back(task.id);
    return out;
}

// Only the first task with the id is changed, and its status and timestamps stay as they were.
bool TaskQueueStore::update(uint64_t id, std::string topic,
                            std::optional<std::string> description) {
    auto q = queue->write();
    for (auto& task : q->tasks) {
        if (task.id == id) {
            task.topic = std::move(topic);
            task.description = std::move(description);
            return true;
        }
    }
    return false;
}

bool TaskQueueStore::delete_task(uint64_t id) {
    auto q = queue->write();
    auto removed = std::erase_if(q->tasks, [&](const QueueTask& t) { return t.id == id; });
    return removed > 0;
}

// For example, with tasks [1,2,3,4] and ids [3,9,3,1]: 3 is taken, 9 matches nothing, the second 3
// finds its slot already taken, and 1 is taken. The tail then adds 2 and 4, giving [3,1,2,4].
void TaskQueueStore::reorder(const std::vector<uint64_t>& ids) {
    auto q = queue->write();
    // Build the new order aside and swap it in at the end, so a failure part-way
    // leaves the old order untouched.
    std::vector<QueueTask> rest = q->tasks;
    std::vector<QueueTask> ordered;
    ordered.reserve(rest.size());
    // `taken` marks slots of `rest` already moved. Once a slot is taken it is never matched again,
    // so each task is placed once even if ids repeat.
    std::vector<bool> taken(rest.size(), false);
    for (uint64_t id : ids) {
        for (size_t i = 0; i < rest.size(); ++i) {
            if (!taken[i] && rest[i].id == id) {
                taken[i] = true;
                ordered.push_back(std::move(rest[i]));
                break;
            }
        }
    }
    // Untaken tasks keep their relative order after the listed ones.
    for (size_t i = 0; i < rest.size(); ++i) {
        if (!taken[i]) ordered.push_back(std::move(rest[i]));
    }
    q->tasks.swap(ordered);
}

std::vector<uint64_t> TaskQueueStore::clear_done() {
    auto q = queue->write();
    std::vector<uint64_t> removed;
    // The predicate records each removed id as it is visited, in queue order.
    std::erase_if(q->tasks, [&](const QueueTask& t) {
        if (t.status != TaskStatus::Done) return false;
        removed.push_back(t.id);
        return true;
    });
    return removed;
}

uint64_t TaskQueueStore::pending_count() const {
    auto q = queue->read();
    return static_cast<uint64_t>(
        std::count_if(q->tasks.begin(), q->tasks.end(),
                      [](const QueueTask& t) { return t.status == TaskStatus::Pending; }));
}

uint64_t TaskQueueStore::active_count() const {
    auto q = queue->read();
    return static_cast<uint64_t>(
        std::count_if(q->tasks.begin(), q->tasks.end(),
                      [](const QueueTask& t) { return t.status != TaskStatus::Done; }));
}

// A single pass under one read lock keeps the three counts consistent with each other.
QueueCounts TaskQueueStore::counts() const {
    auto q = queue->read();
    QueueCounts out;
    for (const auto& task : q->tasks) {
        switch (task.status) {
            case TaskStatus::Pending:
                ++out.pending;
                break;
            case TaskStatus::InProgress:
                ++out.in_progress;
                break;
            case TaskStatus::Done:
                ++out.done;
                break;
        }
    }
    return out;
}

// `snapshot` releases the other store's read lock before this store's write lock is taken, so no
// two locks are held at once. This also makes passing this store itself work.
void TaskQueueStore::replace_inner(const TaskQueueStore& other) {
    TaskQueueInner copy = other.snapshot();
    auto q = queue->write();
    *q = std::move(copy);
}

// `make` runs while the write lock is held, so the tasks it builds match the queue they join.
std::vector<QueueTask> TaskQueueStore::append(
    const std::function<std::vector<QueueTask>(const TaskQueueInner&)>& make) {
    auto q = queue->write();
    std::vector<QueueTask> added = make(*q);
    for (const auto& task : added) {
        // next_id only ever rises to one past the largest added id. For example, with next_id 5
        // and added ids 7 and 6, next_id becomes 8.
        q->next_id = std::max(q->next_id, task.id + 1);
        q->tasks.push_back(task);
    }
    return added;
}

TaskQueueInner TaskQueueStore::snapshot() const {
    auto q = queue->read();
    return *q;
}

}  // namespace ekke::store
