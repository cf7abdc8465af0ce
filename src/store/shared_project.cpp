/*
 * Mirrors one project kept in a shared PostgreSQL database into the graph and task queue sinks
 * held in memory, and turns each local change into a database write. Every write takes
 * write_mutex_ and begins a transaction that locks the project row. It then catches up on other
 * machines' changes, applies the change in memory and writes the rows. It records the write in
 * ekke_changes under the next change_seq with a pg_notify and commits, undoing the memory change
 * if anything fails. A follower thread LISTENs for those notifications, loads the project once,
 * then reads the feed past cursor_. It re-reads only the nodes and tasks the feed names, or
 * everything after a gap or a "reset". The free functions at the end create, find, copy or drop a
 * project over a one-off connection.
 */
#include "store/shared_project.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "store/shared_rows.hpp"
#include "store/shared_schema.hpp"

namespace ekke::store {
namespace {

using namespace std::chrono_literals;
using shared::PathMap;

constexpr pg::Millis kConnectTimeout{3000};
// How long a follower waits for a wake-up before it looks anyway.
constexpr pg::Millis kPollEvery{1000};
// The follower's wait after a failed round doubles each time up to kBackoffMost: 250, 500, 1000,
// 2000, 4000, 4000 ms. One good round sets it back to the first value.
constexpr pg::Millis kBackoffFirst{250};
constexpr pg::Millis kBackoffMost{4000};

// Every project on a database shares this one channel. The payload is the project id, but the
// follower catches up on any wake-up.
constexpr const char* kChannel = "ekke_changes";

// The "host/database" text that every message to the user names the database by.
std::string label_of(const pg::DatabaseLabel& parts) {
    return parts.host + "/" + parts.database;
}

// A stable name of this service in the change feed, for people reading it.
std::string make_origin() {
    // Passing sizeof host - 1 leaves a terminating zero even when the name is cut short. A failed
    // gethostname leaves the host part empty, so the result reads ":pid:id".
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + ":" + std::to_string(getpid()) + ":" + generate_id();
}

using Counters = SharedCounters;

// An empty optional means the project row does not exist. With `lock`, FOR UPDATE holds the row
// until the transaction ends. Every writer of the project, on any machine, locks this row first,
// so writers queue behind each other here.
pg::Expected<std::optional<Counters>> read_counters(pg::Connection& conn, const std::string& id,
                                                    bool lock) {
    auto rows = conn.exec(std::string("SELECT change_seq, next_node_id, next_task_id FROM "
                                      "ekke_projects WHERE id = $1") +
                              (lock ? " FOR UPDATE" : ""),
                          {pg::Param::text(id)});
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 0) return std::optional<Counters>();
    return Counters{static_cast<uint64_t>(rows->int64(0, 0)),
                    static_cast<uint64_t>(rows->int64(0, 1)),
                    static_cast<uint64_t>(rows->int64(0, 2))};
}

// Records a committed write in the change feed and wakes the followers (NOTIFY is sent when
// the transaction commits). Answers the write's number.
pg::Expected<uint64_t> record_change(pg::Connection& conn, const std::string& project,
                                     const std::string& origin, std::string_view kind,
                                     const std::vector<uint64_t>& ids, uint64_t next_node_id,
                                     uint64_t next_task_id) {
    // change_seq rises by exactly one per recorded write, which keeps the feed numbers dense.
    // GREATEST lets a caller pass 0 for a counter it did not touch: change_graph passes 0 for
    // tasks and change_queue 0 for nodes, and neither counter goes back.
    auto seq = conn.exec(
        "UPDATE ekke_projects SET change_seq = change_seq + 1, "
        "next_node_id = GREATEST(next_node_id, $2), next_task_id = GREATEST(next_task_id, $3) "
        "WHERE id = $1 RETURNING change_seq",
        {pg::Param::text(project), pg::Param::of(next_node_id), pg::Param::of(next_task_id)});
    if (!seq) return std::unexpected(seq.error());
    if (seq->size() != 1) return std::unexpected(pg::Error{"the project row is gone", "", false});
    uint64_t number = static_cast<uint64_t>(seq->int64(0, 0));
    // The ids are sent as one array literal and cast to bigint[]. catch_up_locked reads them back
    // as text and picks out the digits.
    auto logged = conn.exec(
        "INSERT INTO ekke_changes (project, seq, origin, kind, ids) VALUES ($1, $2, $3, $4, "
        "$5::bigint[])",
        {pg::Param::text(project), pg::Param::of(number), pg::Param::text(origin),
         pg::Param::text(std::string(kind)), pg::Param::text(shared::id_array(ids))});
    if (!logged) return std::unexpected(logged.error());
    // PostgreSQL sends a notification only when its transaction commits. A follower therefore
    // never wakes before the feed row it will read is visible, and a rolled-back write wakes
    // nobody.
    auto woke = conn.exec("SELECT pg_notify($1, $2)",
                          {pg::Param::text(kChannel), pg::Param::text(project)});
    if (!woke) return std::unexpected(woke.error());
    return number;
}

// Builds a graph from rows as read.
Outcome<vectordb::Graph> build_graph(std::vector<shared::StoredNode> nodes,
                                     const std::vector<vectordb::EmbeddingSpace>& spaces,
                                     uint64_t next_node_id) {
    // Spaces are added first, in their stored order, so the space numbers on the nodes refer to
    // them. A node whose space number is above the count of spaces is put in space 0.
    vectordb::Graph g;
    for (const auto& s : spaces) g.add_space(s);
    for (auto& stored : nodes) {
        vectordb::SpaceId space = stored.space <= spaces.size() ? stored.space : 0;
        g.put(std::move(stored.node), space);
    }
    // Raises the graph's floor for new ids to the project's next_node_id counter.
    g.set_id_floor(next_node_id);
    return g;
}

// Whether `a` and `b` differ in the order of the tasks both hold.
bool order_changed(const TaskQueueInner& a, const TaskQueueInner& b) {
    // Collects the ids present in both queues in a's order, then walks b. Each shared id must be
    // the next one expected; one met out of turn means the order differs. For a = 1,2,3 and b =
    // 3,1, common is 1,3; b's 3 is not common[0] but is common, so the answer is true. Ids in only
    // one queue are ignored, so adding or deleting tasks alone does not count as a reorder.
    std::unordered_set<uint64_t> in_b;
    for (const auto& t : b.tasks) in_b.insert(t.id);
    std::vector<uint64_t> common;
    for (const auto& t : a.tasks)
        if (in_b.contains(t.id)) common.push_back(t.id);
    size_t i = 0;
    for (const auto& t : b.tasks) {
        if (i < common.size() && t.id == common[i])
            ++i;
        else if (std::find(common.begin(), common.end(), t.id) != common.end())
            return true;
    }
    return false;
}

// Counts the pending, in-progress and done tasks; a task with any other status is counted nowhere.
QueueCounts counts_of(const TaskQueueInner& q) {
    QueueCounts c;
    for (const auto& t : q.tasks) {
        if (t.status == TaskStatus::Pending) ++c.pending;
        if (t.status == TaskStatus::InProgress) ++c.in_progress;
        if (t.status == TaskStatus::Done) ++c.done;
    }
    return c;
}

}  // namespace

// An unreadable connection text does not stop construction: the label becomes a placeholder, and
// connecting later reports the real error. since_ms starts at construction time.
SharedProject::SharedProject(std::string id, DatabaseLink link, SharedSinks sinks,
                             std::ostream& err)
    : id_(std::move(id)),
      link_(std::move(link)),
      sinks_(std::move(sinks)),
      err_(err),
      origin_(make_origin()) {
    if (auto parts = pg::describe(link_.conninfo))
        parts_ = std::move(*parts);
    else
        parts_ = pg::DatabaseLabel{"(unreadable connection text)", ""};
    label_ = label_of(parts_);
    state_.host = parts_.host;
    state_.database = parts_.database;
    state_.since_ms = now_ms();
}

// stop_ is set under stop_mutex_ and then notified, so a follower sleeping in backoff wakes at
// once. A follower blocked in wait_notifications sees stop_ after at most kPollEvery. The join
// must finish before any member is destroyed, because the thread uses them.
SharedProject::~SharedProject() {
    {
        std::scoped_lock lock(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (follower_.joinable()) follower_.join();
}

// loaded comes from the atomic flag at the moment of the call, not from the stored state_.
DatabaseState SharedProject::state() const {
    std::scoped_lock lock(state_mutex_);
    DatabaseState out = state_;
    out.loaded = loaded();
    return out;
}

// since_ms moves only when connected flips, so it measures how long the present condition has
// lasted. A line is logged only when connected or the error text changed, so the follower's
// retries of one failure are logged once. The message re-reads state() after the lock is released.
void SharedProject::set_connected(bool connected, std::optional<std::string> error) {
    bool changed = false;
    {
        std::scoped_lock lock(state_mutex_);
        changed = state_.connected != connected || state_.error != error;
        if (state_.connected != connected) state_.since_ms = now_ms();
        state_.connected = connected;
        state_.error = std::move(error);
    }
    if (!changed) return;
    if (connected)
        err_ << "Shared project " << id_ << ": connected to " << label_ << std::endl;
    else
        err_ << "Shared project " << id_ << ": lost " << label_ << " ("
             << state().error.value_or("") << "); reads go on from memory, writes are refused "
             << "until it is back" << std::endl;
}

// A lost connection is dropped, so the next connect_locked opens a new one. `unknown` is set by
// commit_locked when COMMIT itself failed on a lost connection, where the write may or may not
// have landed.
Failure SharedProject::unavailable(std::string_view doing, const pg::Error& error, bool unknown) {
    if (error.connection_lost) {
        conn_.reset();
        set_connected(false, error.text);
    }
    std::string text = "The shared database " + label_ + " could not complete " +
                       std::string(doing) + ": " + error.text;
    if (unknown)
        text +=
            ". The connection was lost while the change was committed, so it may or may not "
            "have been written; EkkE reconnects and shows what the database holds";
    else
        text += "; nothing was written";
    return Failure{FailureKind::database_unavailable, text + "."};
}

// Errors from the ROLLBACK are ignored, and a dead or missing connection is not touched.
void SharedProject::rollback_locked() {
    if (conn_ && conn_->ok()) (void)conn_->exec("ROLLBACK");
}

// Callers hold write_mutex_. A working connection is reused. Otherwise a new one is opened and the
// schema ensured. If the schema step fails, the connection is dropped so the next call starts
// over, and connected is left as it was.
Outcome<void> SharedProject::connect_locked() {
    if (conn_ && conn_->ok()) return {};
    conn_.reset();
    auto opened = pg::Connection::open(link_.conninfo, kConnectTimeout);
    if (!opened) {
        set_connected(false, opened.error().text);
        return std::unexpected(Failure{FailureKind::database_unavailable,
                                       "The shared database " + label_ + " cannot be reached (" +
                                           opened.error().text +
                                           "); nothing was written. EkkE reconnects by itself."});
    }
    conn_.emplace(std::move(*opened));
    if (auto schema = ensure_shared_schema(*conn_, label_); !schema) {
        conn_.reset();
        return schema;
    }
    set_connected(true, std::nullopt);
    return {};
}

// Takes write_mutex_ so its statements on conn_ cannot interleave with the follower's or a
// write's. The result is not installed; install() does that.
Outcome<std::unique_ptr<SharedProject::Loaded>> SharedProject::fetch() {
    std::scoped_lock lock(write_mutex_);
    if (auto connected = connect_locked(); !connected) return std::unexpected(connected.error());
    return fetch_locked();
}

void SharedProject::install(std::unique_ptr<Loaded> loaded) {
    std::scoped_lock lock(write_mutex_);
    install_locked(std::move(loaded));
}

void SharedProject::follow_in_background() {
    // Starts the follower only once; a later call while the thread runs does nothing.
    if (!follower_.joinable()) follower_ = std::thread([this] { follow(); });
}

// A missing project row ends the read with not_found and rolls the transaction back. Any database
// error rolls back and is reported as unavailable.
Outcome<std::unique_ptr<SharedProject::Loaded>> SharedProject::fetch_locked() {
    // One snapshot: the rows and the change number they hold match.
    auto fail = [&](const pg::Error& e) {
        rollback_locked();
        return std::unexpected(unavailable("loading the project", e));
    };
    if (auto begun = conn_->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun)
        return fail(begun.error());
    auto counters = read_counters(*conn_, id_, false);
    if (!counters) return fail(counters.error());
    if (!*counters) {
        rollback_locked();
        return std::unexpected(
            Failure{FailureKind::not_found, "The shared database " + label_ + " has no project " +
                                                id_ + " (it may have been removed for everyone)."});
    }
    PathMap paths{link_.root};
    auto spaces = shared::read_spaces(*conn_, id_);
    if (!spaces) return fail(spaces.error());
    auto nodes = shared::read_nodes(*conn_, id_, std::nullopt, paths);
    if (!nodes) return fail(nodes.error());
    auto queue = shared::read_queue(*conn_, id_, (*counters)->next_task_id);
    if (!queue) return fail(queue.error());
    if (auto done = conn_->exec("COMMIT"); !done) return fail(done.error());
    // The graph is built after COMMIT, so the snapshot is not held open while it is built.
    auto graph = build_graph(std::move(*nodes), *spaces, (*counters)->next_node_id);
    if (!graph) return std::unexpected(graph.error());
    return std::make_unique<Loaded>(Loaded{std::move(*graph), std::move(*queue), **counters});
}

// install_queue gets the old value of loaded_ as `announce`. The first install therefore sends no
// per-task events, while an install on an already loaded project reports every difference. loaded_
// is stored with release only after the graph, queue and cursor_ are in place.
void SharedProject::install_locked(std::unique_ptr<Loaded> loaded) {
    size_t size = loaded->graph.size();
    *sinks_.graph->write() = std::move(loaded->graph);
    install_queue(std::move(loaded->queue.inner), std::move(loaded->queue.positions), loaded_);
    cursor_ = loaded->counters.change_seq;
    loaded_.store(true, std::memory_order_release);
    announce_graph(size);
}

// The project count comes from the sink's callback, or 0 when none is set.
void SharedProject::announce_graph(size_t nodes) {
    uint64_t projects = sinks_.project_count ? sinks_.project_count() : 0;
    sinks_.dashboard.send(DashboardEvent{DashboardEvent::GraphChanged{id_, projects, nodes}});
}

// The queue is swapped under its write lock and the old one kept; the differences are then told
// outside the lock. For old {1 pending, 2 pending} and new {1 done, 3 pending}, this sends
// Completed 1, Added 3 and Deleted 2. The counts are those of the new queue: 1 pending, 1 done. It
// sends no drain event, because one task is still pending.
void SharedProject::install_queue(TaskQueueInner inner,
                                  std::unordered_map<uint64_t, int64_t> positions, bool announce) {
    TaskQueueInner old;
    {
        auto q = sinks_.queue.queue->write();
        old = std::move(*q);
        *q = inner;
    }
    // positions_ is replaced even when nothing is announced.
    positions_ = std::move(positions);
    if (!announce) return;
    // What changed, told the way a change made here is told.
    std::unordered_map<uint64_t, const QueueTask*> before;
    // The pointers are into `old`, which lives until the function returns.
    for (const auto& t : old.tasks) before.emplace(t.id, &t);
    std::unordered_set<uint64_t> now;
    QueueCounts counts = counts_of(inner);
    using Kind = DashboardEvent::TaskChanged::Kind;
    bool completed = false;
    for (const auto& t : inner.tasks) {
        now.insert(t.id);
        auto was = before.find(t.id);
        std::optional<Kind> kind;
        if (was == before.end()) {
            kind = Kind::Added;
            if (sinks_.queue_events) emit_task_added(*sinks_.queue_events, t.id, t.topic);
        } else if (*was->second == t) {
            continue;
        } else if (t.status == TaskStatus::Done && was->second->status != TaskStatus::Done) {
            kind = Kind::Completed;
            completed = true;
            if (sinks_.queue_events)
                sinks_.queue_events->send(
                    QueueEvent{QueueEvent::TaskCompleted{t.id, t.topic, counts.pending}});
        } else if (t.status == TaskStatus::InProgress &&
                   was->second->status != TaskStatus::InProgress) {
            kind = Kind::Started;
        } else {
            kind = Kind::Edited;
        }
        sinks_.dashboard.send(DashboardEvent{DashboardEvent::TaskChanged{*kind, id_, t, counts}});
    }
    for (const auto& t : old.tasks)
        if (!now.contains(t.id))
            sinks_.dashboard.send(DashboardEvent{DashboardEvent::TaskDeleted{id_, t.id, counts}});
    // QueueDrained goes out only when this install completed a task and leaves nothing pending or
    // in progress.
    if (completed && sinks_.queue_events && counts.pending == 0 && counts.in_progress == 0)
        sinks_.queue_events->send(QueueEvent{QueueEvent::QueueDrained{}});
    // A reorder event carries the whole new order of ids.
    if (order_changed(old, inner)) {
        std::vector<uint64_t> ids;
        for (const auto& t : inner.tasks) ids.push_back(t.id);
        sinks_.dashboard.send(
            DashboardEvent{DashboardEvent::QueueReordered{id_, std::move(ids), counts}});
    }
}

// Callers hold write_mutex_ with conn_ connected. When in_transaction is set, begin_locked's write
// transaction is open. Then end() does nothing, and fail leaves the rollback to begin_locked.
// Otherwise this opens and closes its own read-only snapshot.
Outcome<void> SharedProject::catch_up_locked(bool in_transaction) {
    auto fail = [&](const pg::Error& e) {
        if (!in_transaction) rollback_locked();
        return std::unexpected(unavailable("reading the changes of other machines", e));
    };
    // Outside a write, one read-only snapshot; inside one, the project row's lock keeps every
    // other writer out, so each statement sees the same committed state.
    if (!in_transaction)
        if (auto begun = conn_->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun)
            return fail(begun.error());
    auto end = [&]() -> Outcome<void> {
        if (in_transaction) return {};
        if (auto done = conn_->exec("COMMIT"); !done) return fail(done.error());
        return {};
    };
    auto counters = read_counters(*conn_, id_, false);
    if (!counters) return fail(counters.error());
    // The project is gone from the database. Memory is kept, and the state stays connected with a
    // note in its error text.
    if (!*counters) {
        if (auto ended = end(); !ended) return ended;
        set_connected(true, "the project is no longer in the shared database");
        return {};
    }
    // Nothing newer than what memory already holds.
    if ((*counters)->change_seq <= cursor_) return end();
    auto changes = conn_->exec(
        "SELECT seq, kind, ids::text FROM ekke_changes WHERE project = $1 AND seq > $2 "
        "ORDER BY seq",
        {pg::Param::text(id_), pg::Param::of(cursor_)});
    if (!changes) return fail(changes.error());
    // Numbers are dense: a missing one means the feed was trimmed past this cursor, and only a
    // full read is sure to hold everything.
    bool reload =
        changes->size() == 0 || static_cast<uint64_t>(changes->int64(0, 0)) != cursor_ + 1;
    bool queue_changed = false;
    std::set<uint64_t> nodes, tasks;
    // Parsing stops once a reload is decided, because the full read covers every change.
    for (size_t r = 0; r < changes->size() && !reload; ++r) {
        std::string_view kind = changes->text(r, 1);
        if (kind == "reset") reload = true;
        if (kind == "queue") queue_changed = true;
        // "reset" has already set reload. Any kind other than "nodes" or "queue" names no ids to
        // re-read.
        if (kind != "nodes" && kind != "queue") continue;
        std::set<uint64_t>& into = kind == "nodes" ? nodes : tasks;
        std::string_view ids = changes->text(r, 2);
        // Picks the numbers out of the array text, any non-digit ending a number. For "{4,17}":
        // '{' is skipped, "4" is ended by ',' and inserted, "17" is ended by '}' and inserted.
        uint64_t value = 0;
        bool digits = false;
        for (char c : ids) {
            if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<uint64_t>(c - '0');
                digits = true;
            } else if (digits) {
                into.insert(value);
                value = 0;
                digits = false;
            }
        }
        // A number running to the end of the text is inserted here.
        if (digits) into.insert(value);
    }
    PathMap paths{link_.root};
    // A full read like fetch_locked, except that the install reports every difference as events.
    if (reload) {
        auto spaces = shared::read_spaces(*conn_, id_);
        if (!spaces) return fail(spaces.error());
        auto all = shared::read_nodes(*conn_, id_, std::nullopt, paths);
        if (!all) return fail(all.error());
        auto queue = shared::read_queue(*conn_, id_, (*counters)->next_task_id);
        if (!queue) return fail(queue.error());
        if (auto ended = end(); !ended) return ended;
        auto graph = build_graph(std::move(*all), *spaces, (*counters)->next_node_id);
        if (!graph) return std::unexpected(graph.error());
        size_t size = graph->size();
        *sinks_.graph->write() = std::move(*graph);
        announce_graph(size);
        install_queue(std::move(queue->inner), std::move(queue->positions), true);
    } else {
        // The std::set gives the ids sorted and without duplicates.
        std::vector<uint64_t> ids(nodes.begin(), nodes.end());
        pg::Expected<std::vector<vectordb::EmbeddingSpace>> spaces;
        pg::Expected<std::vector<shared::StoredNode>> rows;
        // Spaces and nodes are read only when some change named nodes.
        if (!ids.empty()) {
            spaces = shared::read_spaces(*conn_, id_);
            if (!spaces) return fail(spaces.error());
            rows = shared::read_nodes(*conn_, id_, ids, paths);
            if (!rows) return fail(rows.error());
        }
        std::optional<shared::StoredQueue> queue;
        if (queue_changed) {
            // Only the tasks the changes name are read, and merged into the queue held here.
            std::vector<uint64_t> task_ids(tasks.begin(), tasks.end());
            auto read = shared::read_queue(*conn_, id_, (*counters)->next_task_id, task_ids);
            if (!read) return fail(read.error());
            queue = shared::merge_queue(shared::StoredQueue{sinks_.queue.snapshot(), positions_},
                                        std::move(*read), task_ids);
        }
        // The transaction ends before memory is changed, so memory is never locked while the
        // database is waited on.
        if (auto ended = end(); !ended) return ended;
        if (!ids.empty()) {
            auto g = sinks_.graph->write();
            // Only spaces past the count the graph holds are appended, in order; spaces already
            // present are left as they are.
            for (size_t i = g->spaces().size(); i < spaces->size(); ++i) g->add_space((*spaces)[i]);
            std::unordered_set<uint64_t> present;
            for (auto& stored : *rows) {
                present.insert(stored.node.id);
                uint64_t key = stored.node.id;
                g->put(key, std::move(stored.node), stored.space);
            }
            // A named id with no row was deleted on another machine, so it is erased here too.
            for (uint64_t id : ids)
                if (!present.contains(id)) g->erase(id);
            // The floor is only ever raised.
            g->set_id_floor(std::max(g->id_floor(), (*counters)->next_node_id));
            announce_graph(g->size());
        } else {
            sinks_.graph->write()->set_id_floor((*counters)->next_node_id);
        }
        if (queue) {
            install_queue(std::move(queue->inner), std::move(queue->positions), true);
        } else {
            // The queue itself did not change; only the task id counter is raised.
            auto q = sinks_.queue.queue->write();
            q->next_id = std::max(q->next_id, (*counters)->next_task_id);
        }
    }
    // cursor_ moves to the change_seq read in the same snapshot, so every change up to it is now
    // in memory.
    cursor_ = (*counters)->change_seq;
    return {};
}

// Refuses to write until the first load has happened, and does not reconnect itself; the follower
// does that. BEGIN plus FOR UPDATE on the project row makes this write wait for any other writer.
// If another machine has committed past cursor_, the catch-up runs inside the same transaction, so
// the change applies on top of the newest state.
Outcome<Counters> SharedProject::begin_locked(std::string_view doing) {
    if (!loaded())
        return std::unexpected(
            Failure{FailureKind::database_unavailable,
                    "The shared project " + id_ + " is not loaded yet: its database " + label_ +
                        " has not answered since this service started. Nothing was written; EkkE "
                        "keeps trying."});
    if (!conn_ || !conn_->ok())
        return std::unexpected(
            Failure{FailureKind::database_unavailable,
                    "The shared database " + label_ + " cannot be reached (" +
                        state().error.value_or("not connected") +
                        "); nothing was written. EkkE reconnects by itself; try again shortly."});
    if (auto begun = conn_->exec("BEGIN"); !begun)
        return std::unexpected(unavailable(doing, begun.error()));
    auto counters = read_counters(*conn_, id_, true);
    if (!counters) {
        rollback_locked();
        return std::unexpected(unavailable(doing, counters.error()));
    }
    if (!*counters) {
        rollback_locked();
        return std::unexpected(
            Failure{FailureKind::not_found, "The shared database " + label_ + " has no project " +
                                                id_ + " any more; nothing was written."});
    }
    if ((*counters)->change_seq > cursor_)
        if (auto caught = catch_up_locked(true); !caught) {
            rollback_locked();
            return std::unexpected(caught.error());
        }
    return **counters;
}

// Records the change only if the rows were written. On any failure it rolls back and runs `undo`
// to restore memory. cursor_ is set to this write's own number, so the follower's next catch-up
// skips it. After a COMMIT failure cursor_ stays put: if the write did land, the next catch-up
// reads it back from the feed.
Outcome<uint64_t> SharedProject::commit_locked(std::string_view doing,
                                               const pg::Expected<void>& written,
                                               std::string_view kind,
                                               const std::vector<uint64_t>& ids,
                                               uint64_t next_node_id, uint64_t next_task_id,
                                               const std::function<void()>& undo) {
    auto number = written
                      ? record_change(*conn_, id_, origin_, kind, ids, next_node_id, next_task_id)
                      : pg::Expected<uint64_t>(std::unexpected(written.error()));
    if (!number) {
        rollback_locked();
        undo();
        return std::unexpected(unavailable(doing, number.error()));
    }
    if (auto committed = conn_->exec("COMMIT"); !committed) {
        undo();
        return std::unexpected(
            unavailable(doing, committed.error(), committed.error().connection_lost));
    }
    cursor_ = *number;
    return *number;
}

// The journal records each change `change` makes. Stop detaches it on every way out of the block.
// Returning false, or making no rows to write, rolls back and undoes whatever the journal holds.
// On success the change is recorded as "reset" when the rows cover everything, else "nodes",
// passing 0 so the task counter is untouched.
Outcome<void> SharedProject::change_graph(const std::function<bool(vectordb::Graph&)>& change,
                                          std::string_view doing) {
    std::scoped_lock lock(write_mutex_);
    auto counters = begin_locked(doing);
    if (!counters) return std::unexpected(counters.error());
    vectordb::ChangeJournal journal;
    shared::GraphRows rows;
    bool worth = false;
    {
        auto g = sinks_.graph->write();
        // New ids made by `change` start at or above the counter locked in the database, so they
        // cannot collide with ids handed out by other machines.
        g->set_id_floor(std::max(g->id_floor(), counters->next_node_id));
        g->set_journal(&journal);
        struct Stop {
            vectordb::Graph& g;
            ~Stop() { g.set_journal(nullptr); }
        } stop{*g};
        worth = change(*g);
        if (worth) rows = shared::rows_of_change(*g, journal);
    }
    if (!worth || rows.empty()) {
        rollback_locked();
        if (!journal.empty()) journal.undo(*sinks_.graph->write());
        return {};
    }
    auto undo = [&] {
        auto g = sinks_.graph->write();
        journal.undo(*g);
    };
    pg::Expected<void> written;
    {
        // The rows are read from memory while the graph cannot change (readers go on).
        auto g = sinks_.graph->read();
        written = shared::write_graph_rows(*conn_, id_, *g, rows, PathMap{link_.root});
    }
    auto number = commit_locked(doing, written, rows.everything ? "reset" : "nodes", rows.touched(),
                                rows.next_node_id, 0, undo);
    if (!number) return std::unexpected(number.error());
    {
        // After the commit, the floor is raised past the ids this write used.
        auto g = sinks_.graph->write();
        g->set_id_floor(std::max(g->id_floor(), rows.next_node_id));
    }
    return {};
}

// The whole queue before the change is kept, both for the undo and for computing which rows to
// write. positions_ is changed only through a copy, so a failed write leaves it as it was.
// write_queue_change answers the ids of the tasks it wrote, and those go into the feed.
Outcome<void> SharedProject::change_queue(const std::function<bool(TaskQueueStore&)>& change,
                                          std::string_view doing) {
    std::scoped_lock lock(write_mutex_);
    auto counters = begin_locked(doing);
    if (!counters) return std::unexpected(counters.error());
    TaskQueueInner before;
    {
        auto q = sinks_.queue.queue->write();
        q->next_id = std::max(q->next_id, counters->next_task_id);
        before = *q;
    }
    bool worth = change(sinks_.queue);
    auto undo = [&] { *sinks_.queue.queue->write() = before; };
    if (!worth) {
        rollback_locked();
        return {};
    }
    TaskQueueInner after = sinks_.queue.snapshot();
    auto positions = positions_;
    auto written = shared::write_queue_change(*conn_, id_, before, after, positions);
    auto number = commit_locked(
        doing, written ? pg::Expected<void>{} : std::unexpected(written.error()), "queue",
        written ? *written : std::vector<uint64_t>{}, 0, after.next_id, undo);
    if (!number) return std::unexpected(number.error());
    positions_ = std::move(positions);
    return {};
}

// The claim happens in the database, choosing the lowest position and then the lowest id. No
// pending task rolls back and answers an empty optional. Memory is changed only after the commit,
// so the undo passed to commit_locked has nothing to restore.
Outcome<std::optional<QueueTask>> SharedProject::claim_next() {
    constexpr std::string_view doing = "claiming the next task";
    std::scoped_lock lock(write_mutex_);
    auto counters = begin_locked(doing);
    if (!counters) return std::unexpected(counters.error());
    // The row lock is what keeps two claims apart, whichever services they come from.
    auto claimed = conn_->exec(
        "WITH next AS (SELECT id FROM ekke_tasks WHERE project = $1 AND status = 'pending' "
        "ORDER BY position, id LIMIT 1 FOR UPDATE SKIP LOCKED) "
        "UPDATE ekke_tasks t SET status = 'in_progress' FROM next "
        "WHERE t.project = $1 AND t.id = next.id RETURNING t.id",
        {pg::Param::text(id_)});
    if (!claimed) {
        rollback_locked();
        return std::unexpected(unavailable(doing, claimed.error()));
    }
    if (claimed->size() == 0) {
        rollback_locked();
        return std::optional<QueueTask>();
    }
    uint64_t id = static_cast<uint64_t>(claimed->int64(0, 0));
    if (auto number = commit_locked(doing, {}, "queue", {id}, 0, 0, [] {}); !number)
        return std::unexpected(number.error());
    std::optional<QueueTask> task;
    {
        auto q = sinks_.queue.queue->write();
        for (auto& t : q->tasks)
            if (t.id == id) {
                t.status = TaskStatus::InProgress;
                task = t;
                break;
            }
    }
    if (!task) {
        // Memory did not hold the task (it cannot, once caught up): read the queue again.
        auto read = shared::read_queue(*conn_, id_, counters->next_task_id);
        if (read) install_queue(std::move(read->inner), std::move(read->positions), true);
        for (const auto& t : sinks_.queue.snapshot().tasks)
            if (t.id == id) task = t;
    }
    return task;
}

// Each round makes sure a listening connection exists, then works under write_mutex_ on the main
// connection: it connects, then loads or catches up. A failed step drops the listener and waits
// out the backoff, which a stop cuts short. A good round waits for a notification, or at most
// kPollEvery, and loops. The listener is set up before the catch-up, so a change committed after
// the read still wakes it.
void SharedProject::follow() {
    std::optional<pg::Connection> listener;
    pg::Millis backoff = kBackoffFirst;
    auto stopped_after = [&](pg::Millis wait) {
        std::unique_lock lock(stop_mutex_);
        return stop_cv_.wait_for(lock, wait, [&] { return stop_; });
    };
    while (true) {
        {
            std::scoped_lock lock(stop_mutex_);
            if (stop_) return;
        }
        bool ok = true;
        if (!listener || !listener->ok()) {
            listener.reset();
            auto opened = pg::Connection::open(link_.conninfo, kConnectTimeout);
            if (opened && opened->exec(std::string("LISTEN ") + kChannel)) {
                listener.emplace(std::move(*opened));
            } else {
                ok = false;
                // Only a failure to open marks the project disconnected; a failed LISTEN just
                // retries.
                if (!opened) set_connected(false, opened.error().text);
            }
        }
        if (ok) {
            std::scoped_lock lock(write_mutex_);
            auto connected = connect_locked();
            if (!connected)
                ok = false;
            else if (!loaded()) {
                if (auto load = fetch_locked(); !load)
                    ok = false;
                else
                    install_locked(std::move(*load));
            } else if (auto caught = catch_up_locked(false); !caught) {
                ok = false;
            }
        }
        if (!ok) {
            listener.reset();
            if (stopped_after(backoff)) return;
            backoff = std::min(backoff * 2, kBackoffMost);
            continue;
        }
        backoff = kBackoffFirst;
        // Wakes on a NOTIFY from any writer (or after a while), then reads the feed.
        auto woke = listener->wait_notifications(kPollEvery);
        // A failed wait drops the listener so that the next round opens a new one.
        if (!woke) listener.reset();
        {
            std::scoped_lock lock(stop_mutex_);
            if (stop_) return;
        }
    }
}

namespace {

// Checks the connection text, sets `label` for every later message, opens the connection and
// ensures the schema. Each free function below uses a connection of its own that closes when it
// returns.
Outcome<pg::Connection> open_for(const std::string& conninfo, std::string& label) {
    auto parts = pg::describe(conninfo);
    if (!parts)
        return std::unexpected(Failure{
            FailureKind::bad_input, "The database connection text is not valid: " + parts.error()});
    label = label_of(*parts);
    auto conn = pg::Connection::open(conninfo, kConnectTimeout);
    if (!conn)
        return std::unexpected(
            Failure{FailureKind::database_unavailable,
                    "The shared database " + label + " cannot be reached: " + conn.error().text});
    if (auto schema = ensure_shared_schema(*conn, label); !schema)
        return std::unexpected(schema.error());
    return std::move(*conn);
}

Failure db_failure(const std::string& label, std::string_view doing, const pg::Error& e) {
    return Failure{FailureKind::database_unavailable, "The shared database " + label +
                                                          " could not complete " +
                                                          std::string(doing) + ": " + e.text};
}

}  // namespace

// Inserts only the project row: no feed row is recorded and nobody is notified.
Outcome<void> create_shared_project(const std::string& conninfo, const ProjectMeta& meta) {
    std::string label;
    auto conn = open_for(conninfo, label);
    if (!conn) return std::unexpected(conn.error());
    auto made = conn->exec(
        "INSERT INTO ekke_projects (id, name, created_at) VALUES ($1, $2, $3)",
        {pg::Param::text(meta.id), pg::Param::text(meta.name), pg::Param::of(meta.created_at)});
    if (!made) return std::unexpected(db_failure(label, "creating the project", made.error()));
    return {};
}

Outcome<ProjectMeta> find_shared_project(const std::string& conninfo, const std::string& id) {
    std::string label;
    auto conn = open_for(conninfo, label);
    if (!conn) return std::unexpected(conn.error());
    auto rows = conn->exec("SELECT id, name, created_at FROM ekke_projects WHERE id = $1",
                           {pg::Param::text(id)});
    if (!rows) return std::unexpected(db_failure(label, "finding the project", rows.error()));
    if (rows->size() == 0)
        return std::unexpected(Failure{FailureKind::not_found,
                                       "The shared database " + label + " has no project " + id});
    return ProjectMeta{std::string(rows->text(0, 0)), std::string(rows->text(0, 1)),
                       static_cast<uint64_t>(rows->int64(0, 2))};
}

// All in one transaction: the project row, every graph row, the whole queue written as a change
// from an empty queue, and a "reset" change with origin "share" that sets both id counters. Any
// failure rolls back, so the project either arrives whole or not at all.
Outcome<void> copy_into_shared(const std::string& conninfo, const ProjectMeta& meta,
                               const vectordb::Graph& graph, const TaskQueueInner& queue,
                               const std::optional<std::filesystem::path>& root) {
    std::string label;
    auto conn = open_for(conninfo, label);
    if (!conn) return std::unexpected(conn.error());
    constexpr std::string_view doing = "copying the project";
    auto fail = [&](const pg::Error& e) {
        (void)conn->exec("ROLLBACK");
        return std::unexpected(db_failure(label, doing, e));
    };
    if (auto begun = conn->exec("BEGIN"); !begun) return fail(begun.error());
    auto made = conn->exec(
        "INSERT INTO ekke_projects (id, name, created_at) VALUES ($1, $2, $3)",
        {pg::Param::text(meta.id), pg::Param::text(meta.name), pg::Param::of(meta.created_at)});
    if (!made) return fail(made.error());
    auto rows = shared::rows_of_graph(graph);
    if (auto written = shared::write_graph_rows(*conn, meta.id, graph, rows, shared::PathMap{root});
        !written)
        return fail(written.error());
    // The positions filled in by the write are not kept.
    std::unordered_map<uint64_t, int64_t> positions;
    if (auto written = shared::write_queue_change(*conn, meta.id, {}, queue, positions); !written)
        return fail(written.error());
    if (auto number =
            record_change(*conn, meta.id, "share", "reset", {}, rows.next_node_id, queue.next_id);
        !number)
        return fail(number.error());
    if (auto done = conn->exec("COMMIT"); !done)
        return std::unexpected(db_failure(label, doing, done.error()));
    return {};
}

// The DELETE and the notification run outside any transaction. A follower that wakes finds no
// project row and keeps its memory with a note in its error text. A failed notification does not
// change the result.
Outcome<void> drop_shared_project(const std::string& conninfo, const std::string& id) {
    std::string label;
    auto conn = open_for(conninfo, label);
    if (!conn) return std::unexpected(conn.error());
    auto gone = conn->exec("DELETE FROM ekke_projects WHERE id = $1", {pg::Param::text(id)});
    if (!gone) return std::unexpected(db_failure(label, "removing the project", gone.error()));
    (void)conn->exec("SELECT pg_notify($1, $2)", {pg::Param::text(kChannel), pg::Param::text(id)});
    return {};
}

}  // namespace ekke::store
