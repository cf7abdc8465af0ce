#pragma once
// The one owner of the data root's files: the manifest, each project's graph and queue
// and the shared settings files (chunk and chat configuration), and the one writer of
// the settings every project shares (those two and the embedding provider). Routes,
// tools and start-up go through it to create, rename, delete and load a project, apply
// a change and save, all with one discipline:
//   - the change is made under the manifest read lock (so no switch can slip in) and
//     the graph or queue lock; the bytes to save are taken before that lock is dropped,
//     then written, flushed and renamed outside it, in order per file (SaveOrder);
//   - the answer is given once its state (or a newer one) is durable, and a failed save
//     is reported as such while the change stays in memory;
//   - a write is bound to the project active when it started (WriteOrigin);
//   - a file that exists but did not load is never written over;
//   - every change is announced on the dashboard-event channel in the order it was made:
//     a graph change with its counts, under the graph lock; a queue change with the task
//     and the queue's counts, while the queue-change mutex keeps other queue changes out.
// Lock order: backup work's mutex (only tried once the manifest is held), manifest, then
// graph or the queue-change mutex then queue, then a file's SaveOrder (the graph's before
// the queue's when both are held); a restore holds the queue-change mutex, the graph,
// both SaveOrders and then the queue. The event channel's own lock is taken last and never
// waits. A settings lock is taken alone, then its file's SaveOrder.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "services/chat_config.hpp"
#include "services/embedder.hpp"
#include "store/backups.hpp"
#include "store/chunk_config.hpp"
#include "store/dashboard_events.hpp"
#include "store/export.hpp"
#include "store/projects.hpp"
#include "store/save_order.hpp"
#include "store/shared_project.hpp"
#include "store/task_queue.hpp"
#include "store/trash.hpp"
#include "util/failure.hpp"
#include "util/files.hpp"
#include "util/locked.hpp"
#include "util/mutex.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"
#include "vectordb/graph.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke::store {

// What a change returned and whether its save succeeded (the change stays in memory
// either way).
template <class T>
struct Applied {
    T value;
    Status saved;
};

template <class T>
using WriteResult = Outcome<Applied<T>>;

// The project a write started in: the switch count at that moment, and the project the
// caller believes is active (a client showing one project names it), if it says.
struct WriteOrigin {
    uint64_t generation = 0;
    std::optional<std::string> expected_project;
};

// A project file that did not decode and was renamed aside, found next to the file.
struct SetAsideFile {
    std::filesystem::path file;     // the project's file it replaced
    std::filesystem::path kept_as;  // where the undecodable bytes are kept
    uint64_t at_ms = 0;             // when it was set aside (from its name)
    std::string why;                // the decoding error, when this run set it aside
};

// What the store knows about one project beyond its manifest entry.
struct ProjectStatus {
    std::string id;
    bool active = false;
    // Why writes to it are refused (it is active and its files did not load), if they are.
    std::optional<std::string> read_only_reason;
    std::vector<SetAsideFile> set_aside;  // oldest first
    // For a shared project: its database (host and name only) and how this service reaches it.
    std::optional<DatabaseState> database;
    std::optional<std::filesystem::path> root;  // this machine's checkout, when set
};

// A restore's answer: the backup restored and the one taken of the state it replaced.
struct Restored {
    std::string restored;
    BackupInfo backup;
};

class ProjectStore {
  public:
    // Opens the data root: creates projects/, loads and validates the manifest, moves a
    // legacy graph into a new project, removes stale temporary files, finishes deletions a
    // kill interrupted and purges the trash of projects deleted more than `trash_keep_ms`
    // ago, loads the active project and the settings files. `embedder` is the provider
    // until set_embedder. Fails only when projects/ cannot be made or the legacy move fails.
    static Result<std::shared_ptr<ProjectStore>> open(const std::filesystem::path& root,
                                                      services::Embedder embedder,
                                                      std::ostream& err,
                                                      uint64_t trash_keep_ms = kTrashKeepMs);

    // The shared state readers use directly; only the store changes it.
    std::shared_ptr<const Locked<vectordb::Graph>> graph() const { return graph_; }
    std::shared_ptr<const Locked<ProjectsManifest>> manifest() const { return manifest_; }
    std::shared_ptr<const Locked<ChunkConfig>> chunk_config() const { return chunk_config_; }
    std::shared_ptr<const Locked<services::ChatConfig>> chat_config() const { return chat_config_; }
    std::shared_ptr<const Locked<services::Embedder>> embedder() const { return embedder_; }
    const TaskQueueStore& queue() const { return queue_; }
    const std::filesystem::path& root() const { return root_; }
    // Where the store announces its changes to the dashboard; others may send on it too.
    const DashboardBroadcaster& dashboard_events() const { return dashboard_tx_; }
    // Where queue events are told; the store tells those of changes other services made to a
    // shared project, the callers those of their own.
    const EventBroadcaster& queue_events() const { return queue_events_; }

    // Taken when a request starts, before any slow work. `expected_project` is the
    // project the caller believes is active; a write is refused when another one is.
    WriteOrigin origin(std::optional<std::string> expected_project = std::nullopt) const;

    // Whether a write from `origin` would be refused now; lets a caller stop before
    // slow work (embedding). The change itself checks again.
    std::optional<Failure> check(const WriteOrigin& origin) const;

    // Applies `change(graph)` to the project the write started in and saves the graph.
    // `doing` completes "the active project changed while ...; nothing was written".
    // A change returning bool (or an optional) is saved only when true (or set).
    template <class Change>
    auto change_graph(WriteOrigin origin, std::string_view doing, Change&& change)
        -> WriteResult<std::invoke_result_t<Change&, vectordb::Graph&>>;

    // Applies `change(graph)` like change_graph but does not save: for long work that changes
    // the graph many times and saves at its own pace with save_graph_now (a crash loses at
    // most the changes since then). Any other write's save also holds these changes.
    template <class Change>
    auto change_graph_unsaved(WriteOrigin origin, std::string_view doing, Change&& change)
        -> Outcome<std::invoke_result_t<Change&, vectordb::Graph&>>;
    // Saves the graph of the project the write started in, as it is now.
    Outcome<Status> save_graph_now(WriteOrigin origin, std::string_view doing);

    // Queue changes: each is applied to the project the write started in and, unless it
    // found or took nothing (false, none), saves the queue and is announced on the
    // dashboard channel.
    //
    // Appends a pending task; answers its id.
    WriteResult<uint64_t> add_task(WriteOrigin origin, std::string topic,
                                   std::optional<std::string> description);
    // Marks the first pending task in progress and answers it; none: nothing changes.
    WriteResult<std::optional<QueueTask>> start_next_task(WriteOrigin origin);
    // Replaces a task's topic and description; false when no task has the id.
    WriteResult<bool> edit_task(WriteOrigin origin, uint64_t id, std::string topic,
                                std::optional<std::string> description);
    // Marks a task done (whatever its state) and answers it; none when no task has the id.
    WriteResult<std::optional<QueueTask>> complete_task(WriteOrigin origin, uint64_t id);
    // Removes a task; false when no task has the id.
    WriteResult<bool> delete_task(WriteOrigin origin, uint64_t id);
    // Moves the listed tasks first (TaskQueueStore::reorder); answers the whole new order.
    WriteResult<std::vector<uint64_t>> reorder_tasks(WriteOrigin origin,
                                                     const std::vector<uint64_t>& ids);
    // Removes the done tasks; answers their ids.
    WriteResult<std::vector<uint64_t>> clear_done_tasks(WriteOrigin origin);
    // Appends the tasks `make` answers (see TaskQueueStore::append); each is announced.
    WriteResult<std::vector<QueueTask>> append_tasks(
        WriteOrigin origin,
        const std::function<std::vector<QueueTask>(const TaskQueueInner&)>& make);

    // Saves the project being left, loads `id` and makes it active. Nothing changes
    // unless both succeed: save_failed when the outgoing save fails, unreadable when the
    // target's files exist but cannot be read, not_found for an unknown or unsafe id. A
    // failed manifest save after the switch is save_failed (the switch holds for this run).
    Outcome<ProjectMeta> switch_to(std::string_view id);

    // Project list changes. Each runs under the manifest write lock and saves the manifest
    // before answering. They fail with bad_input for a name that is empty once trimmed
    // (checked first), manifest_unreadable when the manifest file did not load (so a fresh
    // one can never orphan the projects it lists), not_found for an unknown id, and
    // save_failed when a file cannot be written; a failed manifest save keeps the change
    // in memory for this run.
    //
    // Adds a project named `name` (trimmed) with its own folder; it is not made active.
    Outcome<ProjectMeta> create_project(std::string_view name);
    // Adds a project named `name` (trimmed) whose files `write(dir)` writes into a folder of its
    // own first; the project is listed only once they are all written, so a failure or a kill
    // leaves no half-made project (an unlisted folder left by a kill is removed at start-up).
    Outcome<ProjectMeta> create_project_with(
        std::string_view name,
        const std::function<Status(const std::filesystem::path& dir)>& write);
    // Changes the saved graph and queue of project `id`, which is not the active one: `change`
    // gets them as loaded and, when it succeeds, both are saved (graph first). No switch to the
    // project and no other such change of it can run meanwhile. in_use when it is the active
    // project (change that through the graph and queue), not_found for an unknown id,
    // unreadable when its files do not load, bad_input for what `change` refuses.
    Outcome<void> change_inactive(
        std::string_view id,
        const std::function<Status(vectordb::Graph&, TaskQueueInner&)>& change);
    // Gives project `id` the name `name` (trimmed).
    Outcome<ProjectMeta> rename_project(std::string_view id, std::string_view name);
    // Removes project `id` from the list and moves its folder into the trash (see
    // store/trash.hpp), then purges the trash of expired entries. The active project cannot
    // be removed: in_use, nothing changed. A folder that cannot be marked for the trash is
    // save_failed, nothing changed.
    Outcome<void> delete_project(std::string_view id);
    // The projects in the trash, newest first.
    std::vector<TrashEntry> trash() const;
    // Brings trash entry `name` back as a project, not active, with its name and its id
    // unless another project has taken that id (then a fresh one). not_found for an unknown
    // or unsafe name, nothing touched.
    Outcome<ProjectMeta> restore_from_trash(std::string_view name);

    // Settings changes: applied under the value's lock, then saved in order. A failed save
    // is save_failed and the change stays in memory (it is what later work uses).
    //
    // Applies `change` (values given replace the current ones, the result is normalised)
    // and answers the stored configuration.
    Outcome<ChunkConfig> set_chunk_config(const ChunkConfigChange& change);
    // Merges `update` into the chat configuration; the error text names the file and the
    // system's reason, never the values written.
    Outcome<services::ChatConfig> update_chat_config(const services::ChatConfigUpdate& update);
    // Makes `embedder` the provider for every later embedding (not saved: start-up picks
    // the default again).
    void set_embedder(services::Embedder embedder);

    // ---- shared projects (store/shared_project.hpp) ----
    // Each fails with bad_input for a connection text that does not parse, and with
    // database_unavailable when the database cannot be reached or refuses; nothing changes then.
    //
    // Creates a project named `name` in the database (making the schema when it has none) and
    // lists it here, not active.
    Outcome<ProjectMeta> create_shared_project(std::string_view name, const std::string& conninfo);
    // Lists the database's project `shared_id` here under its id and name; in_use when this
    // service lists that id already.
    Outcome<ProjectMeta> attach_shared_project(const std::string& conninfo,
                                               const std::string& shared_id);
    // Copies project `id` into the database and makes it shared (this machine's files of it are
    // kept in a backup first); the active project is then read from the database.
    Outcome<ProjectMeta> share_project(std::string_view id, const std::string& conninfo);
    // Sets where the shared project's checkout is on this machine; the active project is read
    // again so its references show under the new root. bad_input for a local project or a
    // path that is not an absolute directory.
    Outcome<void> set_project_root(std::string_view id, const std::filesystem::path& root);
    // Removes a shared project's data from the database for every service, then moves this
    // machine's entry into the trash. bad_input unless `name` is the project's name; in_use for
    // the active project.
    Outcome<void> drop_shared_project(std::string_view id, std::string_view name);
    // Whether project `id` is shared (has a database link here).
    bool is_shared(std::string_view id) const;

    // The project's saved files, opened while no save of them is under way (only a moment:
    // they are opened, not read), for reading a project without building it. not_found for an
    // unknown id; unreadable when a file exists but cannot be opened, or the queue does not
    // decode.
    Outcome<ProjectFiles> open_files(std::string_view id);

    // The project's state: active, read-only and why, files set aside. not_found for an
    // unknown id.
    Outcome<ProjectStatus> status(std::string_view id) const;

    // Backups (store/backups.hpp), for any project: the active one's files are linked and
    // installed while its saves are held out, an inactive one's directly. Backup work runs
    // one at a time; after each new backup the policy prunes the old ones. not_found for
    // an unknown project or backup; save_failed when a backup cannot be taken.
    //
    // Takes a backup now.
    Outcome<BackupInfo> back_up(std::string_view id, std::string_view reason);
    // The project's backups, newest first.
    Outcome<std::vector<BackupInfo>> backups(std::string_view id) const;
    // Takes a backup of the current state ("restore"), then puts the backup's files in
    // place; for the active project its graph and queue become what every reader sees,
    // announced as a graph change. Nothing changes unless the first backup succeeds.
    Outcome<Restored> restore_backup(std::string_view id, std::string_view name);
    // Takes a backup of the active project before a destructive change by a write from
    // `origin`. Answers the write's refusal, or the backup's failure as "Could not take a
    // backup before <before>: ...": the change must then not be made.
    std::optional<Failure> back_up_before(const WriteOrigin& origin, std::string_view reason,
                                          std::string_view before);
    // The backup policy (kDefaultBackupPolicy until set).
    void set_backup_policy(const BackupPolicy& policy);

    // Where a person can open the dashboard, named when a write is refused for lack of
    // an active project ("http://localhost:47821/"); set once the port is known.
    void set_dashboard_url(std::string url);

    ProjectStore(std::filesystem::path root, services::Embedder embedder, std::ostream& err);

  private:
    // A graph or queue change of the active shared project (see SharedProject).
    Outcome<void> change_shared_graph(const ProjectsManifest& m, std::string_view doing,
                                      const std::function<bool(vectordb::Graph&)>& change)
        REQUIRES_SHARED(manifest_->mutex());
    // A SharedProject for project `id` writing into this store's graph and queue.
    std::unique_ptr<SharedProject> make_shared(const std::string& id, DatabaseLink link);
    // Lists `meta` with the files `write(dir)` writes (see create_project_with).
    Outcome<ProjectMeta> create_listed(
        ProjectMeta meta, const std::function<Status(const std::filesystem::path&)>& write);
    // Applies `change(queue)` to the project the write started in and saves its queue;
    // the same saving rule for bool and optional results as change_graph. A result worth
    // saving is passed to `announce(result, project)` before any other queue change can
    // start, so events leave in the order the changes were made.
    template <class Change, class Announce>
    auto change_queue(WriteOrigin origin, Change&& change, Announce&& announce)
        -> WriteResult<std::invoke_result_t<Change&, TaskQueueStore&>>;
    // Sends the active project's counts; skipped when the graph lock is poisoned.
    void announce_graph(const ProjectsManifest& m) const;
    // Runs `edit(manifest)` (returning an Outcome) under the manifest write lock, unless
    // the manifest file did not load.
    template <class Edit>
    auto edit_manifest(Edit&& edit) -> std::invoke_result_t<Edit&, ProjectsManifest&>;
    // Changes a settings value under its lock and saves a copy in order with `write`.
    template <class T, class Change, class Write>
    Outcome<T> change_settings(Locked<T>& settings, const std::filesystem::path& path,
                               Change&& change, Write&& write);

    // Under the manifest lock (`m` is the manifest it guards).
    std::optional<Failure> refusal(const ProjectsManifest& m, const WriteOrigin& origin,
                                   std::string_view doing) const
        REQUIRES_SHARED(manifest_->mutex());
    void note_set_aside(const std::vector<std::pair<std::filesystem::path, std::string>>& moved)
        REQUIRES(manifest_->mutex());
    Status save_active(const std::string& id);
    // A backup of project `id` (the active one's state in memory is saved first, when it
    // holds changes not yet on disk, and its files are linked while no save can land).
    Result<BackupInfo> back_up_held(const ProjectsManifest& m, const std::string& id,
                                    std::string_view reason) REQUIRES_SHARED(manifest_->mutex())
        REQUIRES(backups_);
    void prune_held(const std::string& id) REQUIRES(backups_);
    // After a save of the active project: an "hourly" backup when the newest is older than
    // the policy's interval. Skipped when other backup work runs.
    void after_save(const ProjectsManifest& m) REQUIRES_SHARED(manifest_->mutex());
    // Builds the keyword index of the graph just loaded on a thread of its own, under a
    // shared hold of the graph lock: the graph serves at once, keyword searches and
    // changes wait for the build (Graph::build_keywords). The previous build is joined.
    void build_keywords_in_background();
    // Writes the graph from memory under a shared hold of its lock, unless a state
    // holding change `needed` is already on disk. Searches go on meanwhile; writers wait.
    Status save_graph(SaveOrder& order, uint64_t needed, const std::filesystem::path& path);

    template <class T>
    static bool worth_saving(const T& value) {
        if constexpr (std::is_same_v<T, bool>)
            return value;
        else if constexpr (requires { value.has_value(); })
            return value.has_value();
        else
            return true;
    }

    std::filesystem::path root_;
    std::ostream& err_;
    uint64_t trash_keep_ms_ = kTrashKeepMs;  // fixed after open()
    std::shared_ptr<Locked<vectordb::Graph>> graph_;
    std::shared_ptr<Locked<ProjectsManifest>> manifest_;
    std::shared_ptr<Locked<ChunkConfig>> chunk_config_;
    std::shared_ptr<Locked<services::ChatConfig>> chat_config_;
    std::shared_ptr<Locked<services::Embedder>> embedder_;
    TaskQueueStore queue_;
    // Why the manifest file is not to be written, if it did not load; fixed after open().
    std::optional<std::string> manifest_problem_;
    // The rest is guarded by the manifest lock (read under shared, written under exclusive).
    uint64_t generation_ GUARDED_BY(manifest_->mutex()) = 0;
    // Why the active project's files could not be read (it is served empty, refusing writes).
    std::optional<std::string> read_only_ GUARDED_BY(manifest_->mutex());
    // Files this run set aside (kept-as path -> decoding error).
    std::map<std::filesystem::path, std::string> set_aside_why_ GUARDED_BY(manifest_->mutex());
    std::string dashboard_url_ GUARDED_BY(manifest_->mutex());
    SaveOrders orders_;
    DashboardBroadcaster dashboard_tx_;
    // Held from a queue change through its announcement (see change_queue).
    Mutex queue_changes_;
    // Held by backup work; taken before the manifest (after_save only tries it).
    mutable Mutex backups_;
    BackupPolicy backup_policy_ GUARDED_BY(backups_) = kDefaultBackupPolicy;
    // When each project's newest backup was taken, as far as this run knows.
    std::map<std::string, uint64_t> last_backup_ms_ GUARDED_BY(backups_);
    EventBroadcaster queue_events_;
    // The number of listed projects, as last announced (read by the shared project's follower,
    // which must not take the manifest lock).
    mutable std::atomic<uint64_t> project_count_{0};
    // The latest background keyword build; started and joined under the manifest write
    // lock (or before the store is shared), joined on destruction.
    std::jthread keyword_build_;
    // The active project's database link, when it is shared. Declared last, so its follower
    // thread stops before anything it reaches is destroyed.
    std::unique_ptr<SharedProject> shared_ GUARDED_BY(manifest_->mutex());
};

template <class Change>
auto ProjectStore::change_graph(WriteOrigin origin, std::string_view doing, Change&& change)
    -> WriteResult<std::invoke_result_t<Change&, vectordb::Graph&>> {
    using R = std::invoke_result_t<Change&, vectordb::Graph&>;
    auto m = manifest_->read();
    if (auto refused = refusal(*m, origin, doing)) return std::unexpected(std::move(*refused));
    std::optional<R> value;
    if (shared_) {
        auto done = change_shared_graph(*m, doing, [&](vectordb::Graph& g) {
            value.emplace(change(g));
            return worth_saving(*value);
        });
        if (!done) return std::unexpected(std::move(done.error()));
        return Applied<R>{std::move(*value), Status{}};
    }
    uint64_t change_number = 0;
    SaveOrder* order = nullptr;
    std::filesystem::path path;
    {
        auto g = graph_->write();
        value.emplace(change(*g));
        if (m->active_id && worth_saving(*value)) {
            path = ProjectsManifest::db_path(*m->active_id, root_);
            order = &orders_.of(path);
            change_number = order->take();
            dashboard_tx_.send(DashboardEvent{
                DashboardEvent::GraphChanged{m->active_id, m->projects.size(), g->size()}});
        }
    }
    Status saved;
    if (order) saved = save_graph(*order, change_number, path);
    if (order && saved) after_save(*m);
    return Applied<R>{std::move(*value), std::move(saved)};
}

template <class Change>
auto ProjectStore::change_graph_unsaved(WriteOrigin origin, std::string_view doing, Change&& change)
    -> Outcome<std::invoke_result_t<Change&, vectordb::Graph&>> {
    auto m = manifest_->read();
    if (auto refused = refusal(*m, origin, doing)) return std::unexpected(std::move(*refused));
    if (shared_) {
        // A shared project has no unsaved state: each batch is its own transaction.
        using R = std::invoke_result_t<Change&, vectordb::Graph&>;
        std::optional<R> value;
        auto done = change_shared_graph(*m, doing, [&](vectordb::Graph& g) {
            value.emplace(change(g));
            return worth_saving(*value);
        });
        if (!done) return std::unexpected(std::move(done.error()));
        return std::move(*value);
    }
    auto g = graph_->write();
    // The change gets a number like any other, so a save or backup knows the file lacks it.
    orders_.of(ProjectsManifest::db_path(*m->active_id, root_)).take();
    return change(*g);
}

template <class Edit>
auto ProjectStore::edit_manifest(Edit&& edit) -> std::invoke_result_t<Edit&, ProjectsManifest&> {
    auto m = manifest_->write();
    if (manifest_problem_)
        return std::unexpected(Failure{FailureKind::manifest_unreadable, *manifest_problem_});
    return edit(*m);
}

template <class T, class Change, class Write>
Outcome<T> ProjectStore::change_settings(Locked<T>& settings, const std::filesystem::path& path,
                                         Change&& change, Write&& write) {
    SaveOrder& order = orders_.of(path);
    T copy;
    uint64_t generation = 0;
    {
        auto live = settings.write();
        change(*live);
        copy = *live;
        generation = order.take();
    }
    if (auto saved = order.commit(generation, [&] { return write(copy); }); !saved)
        return std::unexpected(Failure{FailureKind::save_failed, saved.error()});
    return copy;
}

}  // namespace ekke::store
