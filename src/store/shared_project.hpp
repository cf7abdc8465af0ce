#pragma once
// A project whose memory lives in PostgreSQL and is shared by every service attached to it.
// This service keeps the project in memory (the graph and queue every reader uses) and keeps
// it equal to the database:
//   - a write takes the project row's lock, first applies what other services committed since
//     this one last looked, then runs the change on the memory, writes the rows it touched and
//     commits; a write that does not commit is undone in memory and refused, so what memory
//     keeps is what the database holds;
//   - the change feed is ekke_changes: one row per committed write, numbered while the
//     project row's lock is held until commit, so numbers become visible in order and a
//     reader that has seen number n has seen every number below it. NOTIFY wakes the
//     followers; each reads the rows after its cursor, so nothing is missed while it was
//     away, and a timer re-reads in case a wake-up was lost.
// References under this machine's project root are stored relative to it, and shown as
// absolute paths here.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>

#include "store/dashboard_events.hpp"
#include "store/database_file.hpp"
#include "store/pg_connection.hpp"
#include "store/projects.hpp"
#include "store/queue_events.hpp"
#include "store/shared_rows.hpp"
#include "store/task_queue.hpp"
#include "util/failure.hpp"
#include "util/locked.hpp"
#include "vectordb/graph.hpp"

namespace ekke::store {

// How the shared database is doing, as this service sees it.
struct DatabaseState {
    std::string host;
    std::string database;
    bool connected = false;
    bool loaded = false;               // the project is in memory
    std::optional<std::string> error;  // the last failure, while not connected
    uint64_t since_ms = 0;             // when `connected` last changed
};

// Where a shared project's state and its announcements go in this service.
struct SharedSinks {
    std::shared_ptr<Locked<vectordb::Graph>> graph;
    TaskQueueStore queue;
    std::optional<EventBroadcaster> queue_events;
    DashboardBroadcaster dashboard;
    std::function<uint64_t()> project_count;  // for the graph-change announcement
};

// The counters of a shared project's row.
struct SharedCounters {
    uint64_t change_seq = 0;
    uint64_t next_node_id = 1;
    uint64_t next_task_id = 1;
};

class SharedProject {
  public:
    SharedProject(std::string id, DatabaseLink link, SharedSinks sinks, std::ostream& err);
    ~SharedProject();
    SharedProject(const SharedProject&) = delete;
    SharedProject& operator=(const SharedProject&) = delete;

    // What a load read: the project as of one change number.
    struct Loaded {
        vectordb::Graph graph;
        shared::StoredQueue queue;
        SharedCounters counters;
    };
    // Connects and reads the whole project, without touching the sinks.
    Outcome<std::unique_ptr<Loaded>> fetch();
    // Puts what fetch read into the sinks; the project counts as loaded from now on.
    void install(std::unique_ptr<Loaded> loaded);
    // Starts following the change feed on a thread of its own. While the project is not
    // loaded, the follower loads it as soon as the database answers.
    void follow_in_background();

    const std::string& id() const { return id_; }
    bool loaded() const { return loaded_.load(std::memory_order_acquire); }
    DatabaseState state() const;
    // "host/database", for messages.
    const std::string& label() const { return label_; }

    // Runs `change` on the graph in one transaction; `change` answers whether it changed
    // anything worth writing. The graph lock is held while it runs, not while the database is
    // written (readers see the change a moment before it commits, and see it go if it fails).
    Outcome<void> change_graph(const std::function<bool(vectordb::Graph&)>& change,
                               std::string_view doing);
    // Runs `change` on the queue in one transaction; `announce` runs after the commit.
    Outcome<void> change_queue(const std::function<bool(TaskQueueStore&)>& change,
                               std::string_view doing);
    // Claims the first pending task with a row lock (no two services get the same task) and
    // marks it in progress; none when nothing is pending.
    Outcome<std::optional<QueueTask>> claim_next();

  private:
    // Opens the write connection when it is not open; under write_mutex_.
    Outcome<void> connect_locked();
    // Begins a write: the project row locked, the changes of others applied. Under write_mutex_.
    Outcome<SharedCounters> begin_locked(std::string_view doing);
    Outcome<std::unique_ptr<Loaded>> fetch_locked();
    void install_locked(std::unique_ptr<Loaded> loaded);
    Outcome<void> catch_up_locked(bool in_transaction);
    void follow();
    void set_connected(bool connected, std::optional<std::string> error);
    Failure unavailable(std::string_view doing, const pg::Error& error, bool unknown = false);
    void rollback_locked();
    // Ends a write whose rows were `written`: records it in the change feed and commits; on a
    // failure rolls back, runs `undo` and answers the refusal. Answers the change's number.
    Outcome<uint64_t> commit_locked(std::string_view doing, const pg::Expected<void>& written,
                                    std::string_view kind, const std::vector<uint64_t>& ids,
                                    uint64_t next_node_id, uint64_t next_task_id,
                                    const std::function<void()>& undo);
    void announce_graph(size_t nodes);
    // Applies the queue as read from the database, announcing what changed.
    void install_queue(TaskQueueInner inner, std::unordered_map<uint64_t, int64_t> positions,
                       bool announce);

    std::string id_;
    DatabaseLink link_;
    std::string label_;
    pg::DatabaseLabel parts_;
    SharedSinks sinks_;
    std::ostream& err_;
    std::string origin_;  // this service, in the change feed

    std::mutex write_mutex_;  // one database conversation at a time
    std::optional<pg::Connection> conn_;
    uint64_t cursor_ = 0;                              // the last change number applied to memory
    std::unordered_map<uint64_t, int64_t> positions_;  // each task's position in the table
    std::atomic<bool> loaded_{false};

    mutable std::mutex state_mutex_;
    DatabaseState state_;

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread follower_;
};

// Operations on a database with no project loaded. `label` names it in messages.
//
// Creates the schema when needed and adds the project row.
Outcome<void> create_shared_project(const std::string& conninfo, const ProjectMeta& meta);
// The project row of `id`; not_found when the database has no such project.
Outcome<ProjectMeta> find_shared_project(const std::string& conninfo, const std::string& id);
// Copies a graph and queue into a new shared project (what sharing a local project does),
// in one transaction; references under `root` are stored relative to it.
Outcome<void> copy_into_shared(const std::string& conninfo, const ProjectMeta& meta,
                               const vectordb::Graph& graph, const TaskQueueInner& queue,
                               const std::optional<std::filesystem::path>& root);
// Removes the project and all its rows from the database, for every service.
Outcome<void> drop_shared_project(const std::string& conninfo, const std::string& id);

}  // namespace ekke::store
