/*
 * Keeps the active project's graph and task queue in memory and decides when their changes reach
 * disk or a shared database. The manifest lock is the outer lock: writes take it for reading and
 * pass refusal, while switch_to takes it for writing, replaces memory and raises generation_, so a
 * WriteOrigin taken before a switch is refused after it. Local saves are numbered per file through
 * a SaveOrder, and a successful save may start an hourly backup through after_save. Shared
 * projects go through SharedProject. Creation, deletion, trash and restore order folder moves and
 * manifest saves so that start-up can finish them after a kill.
 */
#include "store/project_store.hpp"

#include <algorithm>
#include <system_error>

#include "store/backups.hpp"
#include "store/chat_config.hpp"
#include "store/database_file.hpp"
#include "store/file_load.hpp"
#include "store/trash.hpp"
#include "util/decimal.hpp"
#include "util/utf8.hpp"

namespace ekke::store {
namespace fs = std::filesystem;

namespace {

// The labels an undecodable project file is renamed aside with: "<name><label>-<ms>".
constexpr std::string_view kGraphAsideLabel = ".unreadable";
constexpr std::string_view kQueueAsideLabel = ".corrupt";  // TaskQueueStore::load_file's

// One project's files as found on disk.
struct LoadedProject {
    // Both stay empty unless both files loaded; load_project moves them in only at its end.
    vectordb::Graph graph;
    TaskQueueInner queue;
    std::optional<std::string> problem;  // set when a file exists but could not be read
    std::vector<std::pair<fs::path, std::string>> set_aside;  // kept-as path, decoding error
};

// The graph loads first and the queue only when the graph can be written back; a file renamed
// aside is listed in set_aside even when a later step fails.
LoadedProject load_project(const std::string& id, const fs::path& root, std::ostream& err) {
    LoadedProject out;
    fs::path db = ProjectsManifest::db_path(id, root);
    auto record = vectordb::read_space_record(ProjectsManifest::spaces_path(id, root));
    // The spaces record read beside the graph is given to the decoder when it exists; the callback
    // hands file.release each offset the decoder reports.
    auto graph = load_stored_mapped<vectordb::Graph>(
        db, kGraphAsideLabel,
        [&](files::MappedFile& file) {
            return vectordb::decode_graph(
                file.bytes(), [&](size_t upto) { file.release(upto); },
                record ? &*record : nullptr);
        },
        err,
        [](const fs::path& path, const std::string& error, const fs::path& kept) {
            return "Failed to load vector DB at " + path_text(path) + ": " + error +
                   "; starting with an empty graph (the unreadable file is kept as " +
                   path_text(kept) + ")";
        });
    if (graph.moved_to) out.set_aside.emplace_back(*graph.moved_to, graph.error);
    // When the graph cannot be written back the queue is left unread and both stay empty, with
    // problem saying why, so the caller serves the project read-only.
    if (!graph.writable()) {
        out.problem = path_text(db) + " could not be read: " + graph.error;
        return out;
    }
    fs::path q = ProjectsManifest::queue_path(id, root);
    auto queue = TaskQueueStore::load_file(q, err);
    if (queue.moved_to) out.set_aside.emplace_back(*queue.moved_to, queue.error);
    if (!queue.writable()) {
        out.problem = path_text(q) + " could not be read: " + queue.error;
        return out;
    }
    out.graph = std::move(graph.value);
    out.queue = std::move(queue.value);
    return out;
}

// Project ids become directory names: an entry whose id is not one plain path component
// is dropped, and such an id can never be the active one.
void drop_unsafe_ids(ProjectsManifest& manifest, std::ostream& err) {
    // The check runs on each entry; a dropped one is logged with its id made printable by
    // utf8::lossy.
    std::erase_if(manifest.projects, [&](const ProjectMeta& p) {
        if (is_safe_project_id(p.id)) return false;
        err << "Ignoring project with unsafe id \"" << utf8::lossy(p.id) << "\" in the manifest"
            << std::endl;
        return true;
    });
    // The active id is checked on its own because it may name no listed entry; once reset, no
    // project is active for this run.
    if (manifest.active_id && !is_safe_project_id(*manifest.active_id)) {
        err << "Ignoring unsafe active project id \"" << utf8::lossy(*manifest.active_id)
            << "\" in the manifest" << std::endl;
        manifest.active_id.reset();
    }
}

// Moves a legacy graph file from the data root into a new "Default" project.
Status migrate_legacy_db(const fs::path& root, ProjectsManifest& manifest) {
    fs::path legacy = root / "vectordb.bin";
    // Runs only when the old file is present and the manifest lists no project, so a start with
    // projects listed leaves any such file alone.
    if (files::is_absent(legacy) || !manifest.projects.empty()) return {};
    std::string id = generate_id();
    // The new folder is made before the move; failing to make it or to rename the file makes open
    // fail.
    if (auto made = files::create_dirs(project_dir(id, root)); !made) return made;
    std::error_code ec;
    fs::rename(legacy, ProjectsManifest::db_path(id, root), ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // Listed as "Default" and made active, so open loads it below like any other local project.
    manifest.projects.push_back({id, "Default", now_ms()});
    manifest.active_id = id;
    (void)manifest.save(root);  // a failed save still leaves the project active for this run
    return {};
}

// The folder a new project's files are written into before it is listed.
constexpr std::string_view kIncomingPrefix = ".incoming-";

void remove_stale_temps_everywhere(const fs::path& root) {
    // Stale temp files are removed from the projects folder and from each project's folder;
    // symlinked folders are skipped, so no removal follows a link.
    fs::path dir = projects_dir(root);
    files::remove_stale_temp_files(dir);
    std::error_code ec;
    std::vector<fs::path> unfinished;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        if (it->path().filename().string().starts_with(kIncomingPrefix))
            unfinished.push_back(it->path());  // a new project a kill cut short
        else
            files::remove_stale_temp_files(it->path());
    }
    // Removed after the walk, so the folder is not changed under its own iterator; a failure is
    // ignored and the next start tries again.
    for (const auto& path : unfinished) fs::remove_all(path, ec);
}

// Finishes or discards a restore that a crash interrupted and removes partial backups, in
// every project's folder (the trash and other hidden folders are not projects).
void recover_backup_work(const fs::path& root, std::ostream& err) {
    std::error_code ec;
    for (fs::directory_iterator it(projects_dir(root), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code type_ec;
        // Dot-named folders, such as incoming ones and the trash, are skipped; a failed recovery
        // is only logged, and switch_to recovers again before opening that project.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec) ||
            it->path().filename().string().starts_with("."))
            continue;
        if (auto recovered = recover_project_files(it->path()); !recovered)
            err << "Could not finish the interrupted restore in " << path_text(it->path()) << ": "
                << recovered.error() << std::endl;
    }
}

}  // namespace

// Every shared member starts empty under its own named lock; open fills them.
ProjectStore::ProjectStore(fs::path root, services::Embedder embedder, std::ostream& err)
    : root_(std::move(root)),
      err_(err),
      graph_(std::make_shared<Locked<vectordb::Graph>>("graph")),
      manifest_(std::make_shared<Locked<ProjectsManifest>>("manifest")),
      chunk_config_(std::make_shared<Locked<ChunkConfig>>("chunk config")),
      chat_config_(std::make_shared<Locked<services::ChatConfig>>("chat config")),
      embedder_(std::make_shared<Locked<services::Embedder>>("embedder", std::move(embedder))) {}

// Start-up order: settings load, the manifest loads or is marked unreadable, leftovers of
// interrupted work are cleaned, and then the active project is loaded under the manifest write
// lock before the manifest is installed.
Result<std::shared_ptr<ProjectStore>> ProjectStore::open(const fs::path& root,
                                                         services::Embedder embedder,
                                                         std::ostream& err,
                                                         uint64_t trash_keep_ms) {
    // Failing to create the projects folder and a failed legacy migration are the only two ways
    // open fails.
    if (auto made = files::create_dirs(projects_dir(root)); !made) return fail(made.error());
    auto store = std::make_shared<ProjectStore>(root, std::move(embedder), err);
    store->trash_keep_ms_ = trash_keep_ms;
    *store->chunk_config_->write() = ChunkConfig::load(root);
    *store->chat_config_->write() = load_chat_config(root);

    ProjectsManifest manifest;
    // An unreadable manifest is not fatal: an empty list is served, and manifest_problem_ makes
    // switch_to and the create and attach calls refuse.
    if (auto read = ProjectsManifest::load(root)) {
        manifest = std::move(*read);
    } else {
        store->manifest_problem_ =
            read.error() + "; project changes are refused until it is repaired";
        err << "Could not load the project list: " << read.error()
            << "; serving no projects and refusing project changes until it is repaired"
            << std::endl;
    }
    drop_unsafe_ids(manifest, err);
    // Migration saves the manifest, so it is skipped when the manifest did not load, leaving the
    // unreadable file as it was.
    if (!store->manifest_problem_) {
        if (auto migrated = migrate_legacy_db(root, manifest); !migrated)
            return fail(migrated.error());
    }
    remove_stale_temps_everywhere(root);
    recover_backup_work(root, err);
    // Only a manifest that loaded says which folders are unlisted.
    if (!store->manifest_problem_) finish_interrupted_deletions(root, manifest, err);
    purge_trash(root, trash_keep_ms, now_ms(), err);

    // Nothing else holds the store yet; the manifest lock is taken for the members it guards.
    auto m = store->manifest_->write();
    // Set before any shared project starts, since the sinks make_shared builds read this count.
    store->project_count_.store(manifest.projects.size());
    auto link = manifest.active_id ? read_database_link(project_dir(*manifest.active_id, root))
                                   : Result<std::optional<DatabaseLink>>(std::nullopt);
    // A link file that cannot be read leaves it unknown whether the project is shared, so it is
    // served empty and read-only; this branch is reached only with an active id.
    if (!link) {
        store->read_only_ = link.error();
        err << "Serving project " << *manifest.active_id << " empty and read-only: " << link.error()
            << std::endl;
    } else if (*link) {
        // A shared project: read from its database now if it answers, else as soon as it does.
        auto shared = store->make_shared(*manifest.active_id, std::move(**link));
        if (auto fetched = shared->fetch())
            shared->install(std::move(*fetched));
        else
            err << "Shared project " << *manifest.active_id
                << " is not loaded yet: " << fetched.error().text << std::endl;
        shared->follow_in_background();
        store->shared_ = std::move(shared);
    } else if (manifest.active_id) {
        auto loaded = load_project(*manifest.active_id, root, err);
        store->note_set_aside(loaded.set_aside);
        // A local project whose files could not be read is served empty and read-only, so no save
        // replaces the files still on disk.
        if (loaded.problem) {
            store->read_only_ = *loaded.problem;
            err << "Serving project " << *manifest.active_id
                << " empty and read-only: " << *loaded.problem << std::endl;
        } else {
            *store->graph_->write() = std::move(loaded.graph);
            *store->queue_.queue->write() = std::move(loaded.queue);
        }
    }
    *m = std::move(manifest);
    store->build_keywords_in_background();
    return store;
}

void ProjectStore::build_keywords_in_background() {
    // The previous build is joined first, so at most one runs and the thread object is never
    // replaced while its thread is running.
    if (keyword_build_.joinable()) keyword_build_.join();
    try {
        // The thread holds its own shared_ptr to the graph's lock and builds under the read lock,
        // so writers to the graph wait until it ends.
        keyword_build_ = std::jthread([graph = graph_] {
            try {
                graph->read()->build_keywords();
            } catch (const LockPoisoned&) {
                // A failed change poisoned the graph: nothing trustworthy to index.
            } catch (const std::exception&) {
                // Out of memory, say: the first keyword search or change tries again.
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: the first keyword search or change builds it instead.
    }
}

WriteOrigin ProjectStore::origin(std::optional<std::string> expected_project) const {
    // The generation is read under the manifest lock, so it names one definite active project;
    // refusal later compares it with the current one.
    auto m = manifest_->read();
    return WriteOrigin{generation_, std::move(expected_project)};
}

std::optional<Failure> ProjectStore::check(const WriteOrigin& origin) const {
    auto m = manifest_->read();
    // Checks a request against the current state without writing anything.
    return refusal(*m, origin, "the request ran");
}

void ProjectStore::set_dashboard_url(std::string url) {
    // Written under the write lock because refusal reads dashboard_url_ under the read lock.
    auto m = manifest_->write();
    dashboard_url_ = std::move(url);
}

// Every write to a project passes here, under the manifest lock, so that none lands
// where the caller did not mean it: not in memory alone (no project is active), not in
// another project than the one the caller shows, not after a switch during the request,
// not over files that did not load.
std::optional<Failure> ProjectStore::refusal(const ProjectsManifest& m, const WriteOrigin& origin,
                                             std::string_view doing) const {
    // The first failing check is answered, in this order: no active project, the caller named
    // another project, a switch since the origin was taken (an origin at generation 4 after
    // switch_to raised it to 5), then a read-only project.
    if (!m.active_id) {
        std::string text =
            "no active project: create one (POST /api/projects) or switch to one (POST "
            "/api/projects/{id}/switch)";
        if (!dashboard_url_.empty()) text += ", or open " + dashboard_url_;
        return Failure{FailureKind::no_project, text + "; nothing was saved"};
    }
    if (origin.expected_project && *origin.expected_project != *m.active_id)
        return Failure{FailureKind::project_changed, "the active project is " + *m.active_id +
                                                         ", not " + *origin.expected_project +
                                                         "; nothing was written"};
    if (origin.generation != generation_)
        return Failure{
            FailureKind::project_changed,
            "the active project changed while " + std::string(doing) + "; nothing was written"};
    if (read_only_)
        return Failure{FailureKind::read_only, "project " + *m.active_id + " is read-only: " +
                                                   *read_only_ + "; nothing was written"};
    return std::nullopt;
}

void ProjectStore::note_set_aside(const std::vector<std::pair<fs::path, std::string>>& moved) {
    // Keyed by the path a file was kept as; status looks the reason up there, and a file set aside
    // by an earlier run has none.
    for (const auto& [kept_as, why] : moved) set_aside_why_[kept_as] = why;
}

namespace {

// "<file><label>-<ms>" -> ms, when `name` is such a name.
std::optional<uint64_t> aside_time(std::string_view name, std::string_view file,
                                   std::string_view label) {
    // With file "q" and label ".corrupt", the name "q.corrupt-1234" gives 1234; a name without
    // that prefix gives nothing, and the rest must parse as an unsigned number.
    std::string prefix = std::string(file) + std::string(label) + "-";
    if (!name.starts_with(prefix)) return std::nullopt;
    return parse_u64(name.substr(prefix.size()));
}

}  // namespace

Outcome<ProjectStatus> ProjectStore::status(std::string_view id) const {
    auto m = manifest_->read();
    // An unsafe or unlisted id is not found; the read lock keeps the answer from seeing half a
    // switch.
    if (!is_safe_project_id(id) || !m->find(id))
        return std::unexpected(Failure{FailureKind::not_found, "Project not found"});
    ProjectStatus out;
    out.id = std::string(id);
    out.active = m->active_id == id;
    if (out.active && read_only_) out.read_only_reason = *read_only_;
    // For the active shared project the live state is answered; for another shared one only host
    // and database from its connection text, never its password.
    if (out.active && shared_) {
        out.database = shared_->state();
    } else if (auto link = read_database_link(project_dir(id, root_)); link && *link) {
        DatabaseState state;
        if (auto parts = pg::describe((*link)->conninfo)) {
            state.host = parts->host;
            state.database = parts->database;
        }
        out.database = std::move(state);
    }
    // The root comes from the link file whenever a database state was set, active or not.
    if (out.database)
        if (auto link = read_database_link(project_dir(id, root_)); link && *link)
            out.root = (*link)->root;
    // Files set aside by this run or an earlier one: their names say which file and when.
    const fs::path dir = project_dir(id, root_);
    const std::pair<fs::path, std::string_view> kinds[] = {
        {ProjectsManifest::db_path(id, root_), kGraphAsideLabel},
        {ProjectsManifest::queue_path(id, root_), kQueueAsideLabel},
    };
    std::error_code ec;
    // Every entry is matched against both file kinds; an error opening or walking the folder ends
    // the scan with what was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        for (const auto& [file, label] : kinds) {
            auto at = aside_time(name, file.filename().string(), label);
            if (!at) continue;
            auto why = set_aside_why_.find(it->path());
            out.set_aside.push_back(
                {file, it->path(), *at, why == set_aside_why_.end() ? "" : why->second});
        }
    }
    // Oldest first, by the time in the name.
    std::sort(out.set_aside.begin(), out.set_aside.end(),
              [](const SetAsideFile& a, const SetAsideFile& b) { return a.at_ms < b.at_ms; });
    return out;
}

template <class Change, class Announce>
auto ProjectStore::change_queue(WriteOrigin origin, Change&& change, Announce&& announce)
    -> WriteResult<std::invoke_result_t<Change&, TaskQueueStore&>> {
    using R = std::invoke_result_t<Change&, TaskQueueStore&>;
    // The manifest read lock is held from refusal through the save, so no switch can carry the
    // change to another project or come between the change and its save.
    auto m = manifest_->read();
    if (auto refused = refusal(*m, origin, "changing the queue"))
        return std::unexpected(std::move(*refused));
    std::optional<R> value;
    if (shared_) {
        // For a shared project SharedProject commits the change; the callback's worth_saving
        // answer tells it whether anything changed, and no local file is written.
        MutexLock ordered(queue_changes_);
        auto done = shared_->change_queue(
            [&](TaskQueueStore& q) {
                value.emplace(change(q));
                return worth_saving(*value);
            },
            "changing the queue");
        // On failure value may be unset, so the error is returned before value is read.
        if (!done) return std::unexpected(std::move(done.error()));
        if (worth_saving(*value)) announce(*value, *m->active_id);
        return Applied<R>{std::move(*value), Status{}};
    }
    {
        // queue_changes_ keeps changes and their announcements in one order, so dashboard events
        // follow the order in which changes were made.
        MutexLock ordered(queue_changes_);
        value.emplace(change(queue_));
        if (worth_saving(*value)) announce(*value, *m->active_id);
    }
    Status saved;
    // A change not worth saving is neither announced nor saved; a failed save is returned beside
    // the value, and the change stays in memory.
    if (worth_saving(*value)) {
        auto path = ProjectsManifest::queue_path(*m->active_id, root_);
        SaveOrder& order = orders_.of(path);
        uint64_t generation = 0;
        // The change number is taken inside encode's callback, so the number and the encoded text
        // belong together; commit is given that number with the write.
        auto text = queue_.encode([&] { generation = order.take(); });
        if (!text)
            saved = fail(text.error());
        else
            saved = order.commit(generation, [&]() -> Status {
                // The folder is made again in case it was removed while the project was open.
                if (auto made = files::create_dirs(path.parent_path()); !made) return made;
                return files::write_file_atomic(path, *text);
            });
        // A backup may follow only a save that succeeded.
        if (saved) after_save(*m);
    }
    return Applied<R>{std::move(*value), std::move(saved)};
}

namespace {

using TaskChanged = DashboardEvent::TaskChanged;

}  // namespace

WriteResult<uint64_t> ProjectStore::add_task(WriteOrigin origin, std::string topic,
                                             std::optional<std::string> description) {
    return change_queue(
        std::move(origin),
        [&](TaskQueueStore& q) { return q.enqueue(std::move(topic), std::move(description)); },
        [&](uint64_t id, const std::string& project) {
            // The task is looked up again so the event carries it as stored, with the counts after
            // the change; if it is gone, no event is sent.
            if (auto task = queue_.find(id))
                dashboard_tx_.send(DashboardEvent{
                    TaskChanged{TaskChanged::Kind::Added, project, *task, queue_.counts()}});
        });
}

WriteResult<std::vector<QueueTask>> ProjectStore::append_tasks(
    WriteOrigin origin, const std::function<std::vector<QueueTask>(const TaskQueueInner&)>& make) {
    return change_queue(
        std::move(origin), [&](TaskQueueStore& q) { return q.append(make); },
        [&](const std::vector<QueueTask>& added, const std::string& project) {
            // Each appended task gets its own Added event, with the counts read at each send.
            for (const auto& task : added)
                dashboard_tx_.send(DashboardEvent{
                    TaskChanged{TaskChanged::Kind::Added, project, task, queue_.counts()}});
        });
}

WriteResult<std::optional<QueueTask>> ProjectStore::start_next_task(WriteOrigin origin) {
    {
        // The shared case is decided under this read lock; the block ends before change_queue,
        // which takes the lock again and repeats the refusal.
        auto m = manifest_->read();
        if (auto refused = refusal(*m, origin, "changing the queue"))
            return std::unexpected(std::move(*refused));
        if (shared_) {
            // Claimed in the database with a row lock: two services never take the same task.
            MutexLock ordered(queue_changes_);
            auto claimed = shared_->claim_next();
            if (!claimed) return std::unexpected(std::move(claimed.error()));
            if (*claimed)
                dashboard_tx_.send(DashboardEvent{TaskChanged{
                    TaskChanged::Kind::Started, *m->active_id, **claimed, queue_.counts()}});
            return Applied<std::optional<QueueTask>>{std::move(*claimed), Status{}};
        }
    }
    return change_queue(
        std::move(origin), [](TaskQueueStore& q) { return q.get_next(); },
        [&](const std::optional<QueueTask>& task, const std::string& project) {
            dashboard_tx_.send(DashboardEvent{
                TaskChanged{TaskChanged::Kind::Started, project, *task, queue_.counts()}});
        });
}

WriteResult<bool> ProjectStore::edit_task(WriteOrigin origin, uint64_t id, std::string topic,
                                          std::optional<std::string> description) {
    return change_queue(
        std::move(origin),
        [&](TaskQueueStore& q) { return q.update(id, std::move(topic), std::move(description)); },
        [&](bool, const std::string& project) {
            if (auto task = queue_.find(id))
                dashboard_tx_.send(DashboardEvent{
                    TaskChanged{TaskChanged::Kind::Edited, project, *task, queue_.counts()}});
        });
}

WriteResult<std::optional<QueueTask>> ProjectStore::complete_task(WriteOrigin origin, uint64_t id) {
    return change_queue(
        std::move(origin), [&](TaskQueueStore& q) { return q.complete(id); },
        [&](const std::optional<QueueTask>& task, const std::string& project) {
            dashboard_tx_.send(DashboardEvent{
                TaskChanged{TaskChanged::Kind::Completed, project, *task, queue_.counts()}});
        });
}

WriteResult<bool> ProjectStore::delete_task(WriteOrigin origin, uint64_t id) {
    return change_queue(
        std::move(origin), [&](TaskQueueStore& q) { return q.delete_task(id); },
        [&](bool, const std::string& project) {
            dashboard_tx_.send(
                DashboardEvent{DashboardEvent::TaskDeleted{project, id, queue_.counts()}});
        });
}

// The result is the whole id order after the reorder, sent as one QueueReordered event.
WriteResult<std::vector<uint64_t>> ProjectStore::reorder_tasks(WriteOrigin origin,
                                                               const std::vector<uint64_t>& ids) {
    return change_queue(
        std::move(origin),
        [&](TaskQueueStore& q) {
            q.reorder(ids);
            return q.ids();
        },
        [&](const std::vector<uint64_t>& order, const std::string& project) {
            dashboard_tx_.send(
                DashboardEvent{DashboardEvent::QueueReordered{project, order, queue_.counts()}});
        });
}

WriteResult<std::vector<uint64_t>> ProjectStore::clear_done_tasks(WriteOrigin origin) {
    return change_queue(
        std::move(origin), [](TaskQueueStore& q) { return q.clear_done(); },
        [&](const std::vector<uint64_t>& removed, const std::string& project) {
            // Counts are read once, after the clear, so every deletion event carries the same
            // ones.
            QueueCounts counts = queue_.counts();
            for (uint64_t id : removed)
                dashboard_tx_.send(
                    DashboardEvent{DashboardEvent::TaskDeleted{project, id, counts}});
        });
}

void ProjectStore::announce_graph(const ProjectsManifest& m) const {
    // The project count is refreshed here as well, since every listing change passes through; a
    // poisoned graph sends no event.
    project_count_.store(m.projects.size());
    uint64_t nodes = 0;
    try {
        nodes = graph_->read()->size();
    } catch (const LockPoisoned&) {
        return;  // nothing trustworthy to count
    }
    dashboard_tx_.send(
        DashboardEvent{DashboardEvent::GraphChanged{m.active_id, m.projects.size(), nodes}});
}

// The graph's read lock is held through the commit, so no change lands between reading latest()
// and writing. needed is the number the caller wants on disk; holds, read with the graph fixed, is
// given as the number the written file holds.
Status ProjectStore::save_graph(SaveOrder& order, uint64_t needed, const fs::path& path) {
    try {
        auto g = graph_->read();
        uint64_t holds = order.latest();
        return order.commit(needed, holds, [&]() -> Status {
            // The project's folder may have been removed by hand: make it again, as the queue save
            // does.
            if (auto made = files::create_dirs(path.parent_path()); !made) return made;
            return vectordb::save_graph_files(*g, path, ProjectsManifest::spaces_beside(path));
        });
    } catch (const LockPoisoned& e) {
        // A poisoned graph lock comes back as a failed status, not an exception.
        return fail(e.what());
    }
}

Outcome<Status> ProjectStore::save_graph_now(WriteOrigin origin, std::string_view doing) {
    auto m = manifest_->read();
    if (auto refused = refusal(*m, origin, doing)) return std::unexpected(std::move(*refused));
    if (shared_) return Status{};  // every change of a shared project is committed as it is made
    fs::path path = ProjectsManifest::db_path(*m->active_id, root_);
    SaveOrder& order = orders_.of(path);
    // A fresh number makes this a real write even when no change came since the last save.
    Status saved = save_graph(order, order.take(), path);
    if (saved) after_save(*m);
    return saved;
}

Status ProjectStore::save_active(const std::string& id) {
    if (!graph_->poisoned()) {
        // A graph poisoned by a failed change is not worth saving; its file keeps the last good
        // state. A fresh change number makes it a real write: the file ends up holding exactly what
        // memory holds.
        fs::path path = ProjectsManifest::db_path(id, root_);
        SaveOrder& order = orders_.of(path);
        // Graph first: a failed graph save returns before the queue is written, and the path names
        // which file failed.
        if (auto saved = save_graph(order, order.take(), path); !saved)
            return fail(path_text(path) + ": " + saved.error());
    }
    fs::path path = ProjectsManifest::queue_path(id, root_);
    SaveOrder& order = orders_.of(path);
    uint64_t generation = 0;
    // As in change_queue, the number is taken while the queue text is encoded, so both describe
    // one state.
    auto text = queue_.encode([&] { generation = order.take(); });
    if (!text) return fail(path_text(path) + ": " + text.error());
    auto saved = order.commit(generation, [&]() -> Status {
        if (auto made = files::create_dirs(path.parent_path()); !made) return made;
        return files::write_file_atomic(path, *text);
    });
    if (!saved) return fail(path_text(path) + ": " + saved.error());
    return {};
}

Outcome<ProjectFiles> ProjectStore::open_files(std::string_view id) {
    // Reads a project's files for export under the manifest read lock; a missing graph or queue
    // file leaves that part empty instead of failing.
    auto m = manifest_->read();
    const ProjectMeta* meta = is_safe_project_id(id) ? m->find(id) : nullptr;
    if (!meta) return std::unexpected(Failure{FailureKind::not_found, "Project not found"});
    ProjectFiles out;
    out.meta = *meta;
    if (is_shared(meta->id)) {
        // A shared project is read from memory, which holds what the database holds: this
        // machine's copy of its files is brought up to date first.
        if (m->active_id != meta->id)
            return std::unexpected(Failure{
                FailureKind::unreadable,
                "Project " + meta->id + " is shared; switch to it to read it from its database"});
        // save_active writes both files first, so a failed save is answered instead of stale
        // files.
        if (auto saved = save_active(meta->id); !saved)
            return std::unexpected(Failure{FailureKind::save_failed, saved.error()});
    }
    fs::path graph_path = ProjectsManifest::db_path(meta->id, root_);
    fs::path queue_path = ProjectsManifest::queue_path(meta->id, root_);
    std::optional<std::string> problem;
    // The graph and its spaces record are written in one commit; the queue in its own. Each is
    // opened while its file has no commit under way. (The manifest lock keeps the project from
    // being removed meanwhile.)
    orders_.of(graph_path).while_idle([&] {
        std::error_code ec;
        // A missing graph file is not a problem: out.graph stays empty.
        if (!fs::exists(graph_path, ec)) return;
        auto mapped = files::MappedFile::open(graph_path);
        if (!mapped) {
            problem = path_text(graph_path) + ": " + mapped.error();
            return;
        }
        out.graph.emplace(std::move(*mapped));
        out.spaces = vectordb::read_space_record(ProjectsManifest::spaces_beside(graph_path));
    });
    // The queue is read only when the graph opened.
    if (!problem)
        orders_.of(queue_path).while_idle([&] {
            std::error_code ec;
            if (!fs::exists(queue_path, ec)) return;
            auto text = files::read_file(queue_path);
            auto queue =
                text ? decode_queue_file(*text) : Result<TaskQueueInner>(fail(text.error()));
            if (!queue)
                problem = path_text(queue_path) + ": " + queue.error();
            else
                out.queue = std::move(*queue);
        });
    if (problem) return std::unexpected(Failure{FailureKind::unreadable, *problem});
    out.ref_copies = read_ref_copies(project_dir(meta->id, root_));
    return out;
}

Outcome<ProjectMeta> ProjectStore::switch_to(std::string_view id) {
    // The write lock waits for every request holding the read lock, so no write is half done when
    // memory is replaced.
    auto m = manifest_->write();
    const ProjectMeta* target = is_safe_project_id(id) ? m->find(id) : nullptr;
    if (!target) return std::unexpected(Failure{FailureKind::not_found, "Project not found"});
    // Checked after the lookup: an unknown id is answered as not found even with an unreadable
    // manifest.
    if (manifest_problem_)
        return std::unexpected(Failure{FailureKind::manifest_unreadable, *manifest_problem_});
    ProjectMeta meta = *target;
    // The project being left keeps what memory holds: if that cannot be saved, stay.
    // A read-only project holds nothing of its own and its files must not be replaced.
    if (m->active_id && !read_only_ && !shared_) {
        if (auto saved = save_active(*m->active_id); !saved)
            return std::unexpected(
                Failure{FailureKind::save_failed, "could not save project " + *m->active_id +
                                                      " before switching (" + saved.error() +
                                                      "); the active project is unchanged"});
    }
    // The target's stale temp files are removed and an interrupted restore is finished before its
    // files are read.
    files::remove_stale_temp_files(project_dir(meta.id, root_));
    if (auto recovered = recover_project_files(project_dir(meta.id, root_)); !recovered)
        return std::unexpected(
            Failure{FailureKind::unreadable, "could not finish an interrupted restore of project " +
                                                 meta.id + ": " + recovered.error() +
                                                 "; the active project is unchanged"});
    auto link = read_database_link(project_dir(meta.id, root_));
    if (!link)
        return std::unexpected(Failure{FailureKind::unreadable,
                                       "could not open project " + meta.id + ": " + link.error() +
                                           "; the active project is unchanged"});
    // A shared target is fetched before anything is given up, so a failed fetch leaves the current
    // project active.
    if (*link) {
        auto next = make_shared(meta.id, std::move(**link));
        auto fetched = next->fetch();
        if (!fetched)
            return std::unexpected(Failure{
                fetched.error().kind, fetched.error().text + " The active project is unchanged."});
        // The project being left stops following its feed before the new one is installed.
        shared_.reset();
        next->install(std::move(*fetched));
        next->follow_in_background();
        shared_ = std::move(next);
    } else {
        // A local target loads fully before shared_ is reset and memory replaced, so a load
        // problem changes nothing.
        auto loaded = load_project(meta.id, root_, err_);
        note_set_aside(loaded.set_aside);
        if (loaded.problem)
            return std::unexpected(
                Failure{FailureKind::unreadable, "could not open project " + meta.id + ": " +
                                                     *loaded.problem +
                                                     "; the active project is unchanged"});
        shared_.reset();
        *graph_->write() = std::move(loaded.graph);
        *queue_.queue->write() = std::move(loaded.queue);
    }
    build_keywords_in_background();
    // Raising generation_ makes every WriteOrigin taken before the switch refused; read_only_ is
    // cleared because the new project loaded.
    m->active_id = meta.id;
    generation_ += 1;
    read_only_.reset();
    announce_graph(*m);
    // The switch has already taken effect in memory when the manifest is saved; a failed save is
    // answered but not undone.
    if (auto saved = m->save(root_); !saved)
        return std::unexpected(Failure{FailureKind::save_failed, saved.error()});
    return meta;
}

namespace {

Failure project_not_found() {
    return Failure{FailureKind::not_found, "Project not found"};
}

// The name as stored: trimmed, and never empty.
Outcome<std::string> project_name(std::string_view given) {
    // "  Notes " is stored as "Notes", and a name of only spaces is refused.
    std::string name(utf8::trim(given));
    if (name.empty())
        return std::unexpected(Failure{FailureKind::bad_input, "Project name cannot be empty"});
    return name;
}

Failure not_saved(const Status& saved) {
    return Failure{FailureKind::save_failed, saved.error()};
}

}  // namespace

Outcome<ProjectMeta> ProjectStore::create_project(std::string_view name) {
    auto trimmed = project_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    return edit_manifest([&](ProjectsManifest& m) -> Outcome<ProjectMeta> {
        ProjectMeta meta{generate_id(), std::move(*trimmed), now_ms()};
        // The folder is made before the project is listed; announce_graph runs before the save, so
        // the count is refreshed either way.
        if (auto made = files::create_dirs(project_dir(meta.id, root_)); !made)
            return std::unexpected(not_saved(made));
        m.projects.push_back(meta);
        announce_graph(m);
        if (auto saved = m.save(root_); !saved) return std::unexpected(not_saved(saved));
        return meta;
    });
}

Outcome<ProjectMeta> ProjectStore::create_project_with(
    std::string_view name, const std::function<Status(const fs::path& dir)>& write) {
    auto trimmed = project_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    // Checked before the write callback runs, so no incoming folder is written for a list that
    // cannot be changed.
    if (manifest_problem_)
        return std::unexpected(Failure{FailureKind::manifest_unreadable, *manifest_problem_});
    return create_listed(ProjectMeta{generate_id(), std::move(*trimmed), now_ms()}, write);
}

Outcome<ProjectMeta> ProjectStore::create_listed(
    ProjectMeta meta, const std::function<Status(const fs::path& dir)>& write) {
    // Written into a folder no one lists, outside every lock; listed in one step.
    fs::path incoming = projects_dir(root_) / (std::string(kIncomingPrefix) + meta.id);
    std::error_code ec;
    // A leftover folder of the same name is removed first, so the callback starts from an empty
    // folder.
    fs::remove_all(incoming, ec);
    if (auto made = files::create_dirs(incoming); !made) return std::unexpected(not_saved(made));
    auto discard = [&] { fs::remove_all(incoming, ec); };
    // The callback writes the new project's files; if it fails the folder is removed and nothing
    // is listed.
    if (auto written = write(incoming); !written) {
        discard();
        return std::unexpected(not_saved(written));
    }
    auto made = edit_manifest([&](ProjectsManifest& m) -> Outcome<ProjectMeta> {
        // Checked under the lock: another call may have listed the same id since the caller's own
        // check.
        if (m.find(meta.id))
            return std::unexpected(
                Failure{FailureKind::in_use, "This service lists project " + meta.id + " already"});
        fs::rename(incoming, project_dir(meta.id, root_), ec);
        if (ec)
            return std::unexpected(
                Failure{FailureKind::save_failed,
                        "could not move the new project into place: " + ec.message()});
        m.projects.push_back(meta);
        if (auto saved = m.save(root_); !saved) {
            // Not listed on disk: take it back, so no project exists only for this run.
            m.projects.pop_back();
            // Renamed back to its incoming name, so the removal below takes it away.
            fs::rename(project_dir(meta.id, root_), incoming, ec);
            return std::unexpected(not_saved(saved));
        }
        announce_graph(m);
        return meta;
    });
    // On failure the incoming folder is removed.
    if (!made) discard();
    return made;
}

Outcome<void> ProjectStore::change_inactive(
    std::string_view id, const std::function<Status(vectordb::Graph&, TaskQueueInner&)>& change) {
    auto m = manifest_->read();
    const ProjectMeta* meta = is_safe_project_id(id) ? m->find(id) : nullptr;
    if (!meta) return std::unexpected(project_not_found());
    if (m->active_id == id)
        return std::unexpected(Failure{FailureKind::in_use, "the project is the active one"});
    if (is_shared(id))
        return std::unexpected(
            Failure{FailureKind::bad_input,
                    "Project " + meta->id + " is shared; switch to it to change it for everyone"});
    fs::path graph_path = ProjectsManifest::db_path(meta->id, root_);
    fs::path spaces_path = ProjectsManifest::spaces_beside(graph_path);
    fs::path queue_path = ProjectsManifest::queue_path(meta->id, root_);
    // The graph's commit lock is held throughout, then the queue's: one such change at a time,
    // and a reader of the files (an export) sees them before or after it.
    return orders_.of(graph_path).while_idle([&]() -> Outcome<void> {
        return orders_.of(queue_path).while_idle([&]() -> Outcome<void> {
            std::error_code ec;
            vectordb::Graph graph;
            // A missing file starts that part empty, so the change may create it.
            if (fs::exists(graph_path, ec)) {
                auto loaded = vectordb::load_graph_files(graph_path, spaces_path);
                if (!loaded)
                    return std::unexpected(Failure{FailureKind::unreadable,
                                                   path_text(graph_path) + ": " + loaded.error()});
                graph = std::move(*loaded);
            }
            TaskQueueInner queue;
            if (fs::exists(queue_path, ec)) {
                auto text = files::read_file(queue_path);
                auto decoded =
                    text ? decode_queue_file(*text) : Result<TaskQueueInner>(fail(text.error()));
                if (!decoded)
                    return std::unexpected(Failure{FailureKind::unreadable,
                                                   path_text(queue_path) + ": " + decoded.error()});
                queue = std::move(*decoded);
            }
            // A refused change writes nothing and is answered as bad input.
            if (auto changed = change(graph, queue); !changed)
                return std::unexpected(Failure{FailureKind::bad_input, changed.error()});
            if (auto saved = files::create_dirs(graph_path.parent_path()); !saved)
                return std::unexpected(not_saved(saved));
            // The graph is written before the queue, so a failed queue write leaves the new graph
            // beside the old queue, as the message says.
            if (auto saved = vectordb::save_graph_files(graph, graph_path, spaces_path); !saved)
                return std::unexpected(not_saved(saved));
            auto text = encode_queue_file(queue);
            if (!text) return std::unexpected(not_saved(Status(fail(text.error()))));
            if (auto saved = files::write_file_atomic(queue_path, *text); !saved)
                return std::unexpected(
                    Failure{FailureKind::save_failed,
                            "the graph was saved but the queue was not: " + saved.error()});
            return {};
        });
    });
}

Outcome<ProjectMeta> ProjectStore::rename_project(std::string_view id, std::string_view name) {
    auto trimmed = project_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    // Only the name changes; the list is saved at once.
    return edit_manifest([&](ProjectsManifest& m) -> Outcome<ProjectMeta> {
        auto it = std::find_if(m.projects.begin(), m.projects.end(),
                               [&](const ProjectMeta& p) { return p.id == id; });
        if (it == m.projects.end()) return std::unexpected(project_not_found());
        it->name = std::move(*trimmed);
        ProjectMeta meta = *it;
        if (auto saved = m.save(root_); !saved) return std::unexpected(not_saved(saved));
        return meta;
    });
}

Outcome<void> ProjectStore::delete_project(std::string_view id) {
    return edit_manifest([&](ProjectsManifest& m) -> Outcome<void> {
        const ProjectMeta* meta = m.find(id);
        if (!meta) return std::unexpected(project_not_found());
        if (m.active_id == id)
            return std::unexpected(
                Failure{FailureKind::in_use,
                        "Cannot delete the active project. Switch to another project first."});
        // Ids were checked when the manifest loaded; only a plain directory name is moved.
        const fs::path folder = project_dir(id, root_);
        // For an unsafe id or a folder already gone has_folder is false, and only the list entry
        // is removed.
        const bool has_folder = is_safe_project_id(id) && !files::is_absent(folder);
        // The same time goes into the record and into the move below, so both name one trash
        // entry.
        const uint64_t at = free_trash_time(root_, id, now_ms());
        // The record goes first: once the list no longer names the project, its folder
        // says where it belongs even if the move below never happens.
        if (has_folder) {
            if (auto marked = write_trash_record(folder, {meta->name, meta->created_at, at});
                !marked)
                return std::unexpected(
                    Failure{FailureKind::save_failed, "could not mark project " + std::string(id) +
                                                          " for the trash (" + marked.error() +
                                                          "); nothing was deleted"});
        }
        std::erase_if(m.projects, [&](const ProjectMeta& p) { return p.id == id; });
        announce_graph(m);
        if (auto saved = m.save(root_); !saved) {
            // Still listed on disk: the folder stays a project.
            std::error_code ec;
            fs::remove(trash_record_path(folder), ec);
            return std::unexpected(not_saved(saved));
        }
        if (has_folder) {
            // On failure the record stays and the next start-up finishes the move.
            if (auto moved = move_to_trash(root_, id, at); !moved)
                err_ << "Could not move deleted project " << utf8::lossy(id)
                     << " to the trash: " << moved.error() << std::endl;
        }
        // The trash is purged with the store's keep time after each deletion.
        purge_trash(root_, trash_keep_ms_, now_ms(), err_);
        return {};
    });
}

std::vector<TrashEntry> ProjectStore::trash() const {
    // Under the manifest lock: never half of a restore or a deletion.
    auto m = manifest_->read();
    return list_trash(root_, trash_keep_ms_);
}

Outcome<ProjectMeta> ProjectStore::restore_from_trash(std::string_view name) {
    // A first look outside the lock answers a missing entry at once; it is looked up again under
    // the lock.
    auto found = trash_entry_dir(root_, name);
    if (!found) return std::unexpected(Failure{FailureKind::not_found, "Trash entry not found"});
    return edit_manifest([&](ProjectsManifest& m) -> Outcome<ProjectMeta> {
        // Looked at again under the lock: a purge may have removed it meanwhile.
        auto dir = trash_entry_dir(root_, name);
        if (!dir) return std::unexpected(Failure{FailureKind::not_found, "Trash entry not found"});
        auto [old_id, deleted_at] = *parse_trash_name(name);
        auto record = read_trash_record(*dir);
        // Without a readable record the project is named by its old id and dated by its deletion
        // time.
        ProjectMeta meta{old_id, record ? record->name : old_id,
                         record ? record->created_at : deleted_at};
        auto taken = [&](const std::string& id) {
            // An id is taken when it is listed or when a folder of that name exists.
            return m.find(id) || !files::is_absent(project_dir(id, root_));
        };
        // Bounded: generated ids are unique within the process.
        for (int i = 0; i < 100 && taken(meta.id); ++i) meta.id = generate_id();
        if (taken(meta.id))
            return std::unexpected(
                Failure{FailureKind::save_failed,
                        "no free project id to restore " + std::string(name) + " under"});
        // The folder moves first, still carrying its record: a kill before the list is
        // saved leaves an unlisted folder with a record, which start-up puts back in the
        // trash.
        std::error_code ec;
        fs::rename(*dir, project_dir(meta.id, root_), ec);
        if (ec)
            return std::unexpected(Failure{
                FailureKind::save_failed, "could not move " + std::string(name) +
                                              " out of the trash: " + files::os_error(ec.value())});
        m.projects.push_back(meta);
        announce_graph(m);
        if (auto saved = m.save(root_); !saved) return std::unexpected(not_saved(saved));
        // The record is removed only after the list is saved; a failure to remove it is ignored.
        fs::remove(trash_record_path(project_dir(meta.id, root_)), ec);
        return meta;
    });
}

Outcome<ChunkConfig> ProjectStore::set_chunk_config(const ChunkConfigChange& change) {
    return change_settings(
        *chunk_config_, ChunkConfig::file_path(root_),
        [&](ChunkConfig& live) { live = live.changed(change); },
        [&](const ChunkConfig& config) { return config.save(root_); });
}

Outcome<services::ChatConfig> ProjectStore::update_chat_config(
    const services::ChatConfigUpdate& update) {
    return change_settings(
        *chat_config_, chat_config_path(root_),
        [&](services::ChatConfig& live) { live.apply(update); },
        [&](const services::ChatConfig& config) { return save_chat_config(config, root_); });
}

void ProjectStore::set_embedder(services::Embedder embedder) {
    *embedder_->write() = std::move(embedder);
}

// ---- backups ------------------------------------------------------------------------------

namespace {

Failure backup_refused(std::string_view before, const std::string& why) {
    return Failure{FailureKind::save_failed, "Could not take a backup before " +
                                                 std::string(before) + ": " + why +
                                                 "; nothing was changed. Free some disk space "
                                                 "and try again."};
}

}  // namespace

void ProjectStore::set_backup_policy(const BackupPolicy& policy) {
    // Written under backups_, the lock held by every backup and prune that reads the policy.
    MutexLock lock(backups_);
    backup_policy_ = policy;
}

Result<BackupInfo> ProjectStore::back_up_held(const ProjectsManifest& m, const std::string& id,
                                              std::string_view reason) {
    // The caller holds backups_ and the manifest read lock. made starts as a failure, so if take
    // never runs the answer is a failure.
    const fs::path dir = project_dir(id, root_);
    Result<BackupInfo> made = fail("the backup was not taken");
    const uint64_t min_free = backup_policy_.min_free_bytes;
    auto take = [&]() -> Status {
        made = make_backup(dir, reason, now_ms(), min_free);
        return made ? Status{} : fail(made.error());
    };
    // Nothing writes an inactive project's files, nor a read-only one's.
    if (m.active_id != id || read_only_) {
        (void)take();
    } else {
        // The queue, then the graph, as memory holds them go to disk unless they are there
        // already; the files are linked before another save of either can start, so the
        // graph, its spaces record and the queue come from one saved state each.
        const fs::path qpath = ProjectsManifest::queue_path(id, root_);
        const fs::path gpath = ProjectsManifest::db_path(id, root_);
        SaveOrder& qorder = orders_.of(qpath);
        SaveOrder& gorder = orders_.of(gpath);
        uint64_t qholds = 0;
        // latest() rather than take(): this write puts the current state on disk without numbering
        // a new change, so the text is paired with the number the queue already holds.
        auto text = queue_.encode([&] { qholds = qorder.latest(); });
        if (!text) return fail(text.error());
        Status done;
        try {
            auto g = graph_->read();
            uint64_t gholds = gorder.latest();
            // The graph's commit runs its write and then, still held, the queue's commit, whose
            // follow-up take makes the backup while neither file can be saved again.
            done = gorder.commit_then(
                gholds, gholds,
                [&]() -> Status {
                    if (auto dirs = files::create_dirs(dir); !dirs) return dirs;
                    return vectordb::save_graph_files(*g, gpath,
                                                      ProjectsManifest::spaces_beside(gpath));
                },
                [&]() -> Status {
                    return qorder.commit_then(
                        qholds, qholds,
                        [&]() -> Status {
                            if (auto dirs = files::create_dirs(dir); !dirs) return dirs;
                            return files::write_file_atomic(qpath, *text);
                        },
                        take);
                });
        } catch (const LockPoisoned& e) {
            return fail(e.what());
        }
        if (!done) return fail(done.error());
    }
    // Only a successful backup moves the time after_save counts from.
    if (made) last_backup_ms_[id] = made->at_ms;
    return made;
}

// Pruning failures are ignored.
void ProjectStore::prune_held(const std::string& id) {
    (void)prune_backups(project_dir(id, root_), backup_policy_, now_ms());
}

void ProjectStore::after_save(const ProjectsManifest& m) NO_THREAD_SAFETY_ANALYSIS {
    // Called with the manifest read lock held, so backups_ is only tried: back_up takes backups_
    // before the manifest, and blocking here would reverse that order. A save that finds a backup
    // under way skips the hourly check.
    if (!m.active_id || !backups_.try_lock()) return;
    // Unlocks backups_ on every return below.
    struct Release {
        Mutex& mutex;
        ~Release() NO_THREAD_SAFETY_ANALYSIS { mutex.unlock(); }
    } release{backups_};
    const std::string& id = *m.active_id;
    uint64_t now = now_ms();
    auto last = last_backup_ms_.find(id);
    if (last == last_backup_ms_.end()) {
        // The last backup time is read from disk once per project per run, then kept in
        // last_backup_ms_.
        auto listed = store::list_backups(project_dir(id, root_));
        last = last_backup_ms_.emplace(id, listed.empty() ? 0 : listed.front().at_ms).first;
    }
    // A project without backups counts from the epoch: its first save takes one.
    if (now >= last->second && now - last->second < backup_policy_.hourly_ms) return;
    // Noted before trying, so a backup that fails is not tried again at every save.
    last->second = now;
    // Pruning follows only a backup that was made.
    if (back_up_held(m, id, "hourly")) prune_held(id);
}

Outcome<BackupInfo> ProjectStore::back_up(std::string_view id, std::string_view reason) {
    // backups_ is taken before the manifest read lock, the order after_save avoids reversing.
    MutexLock lock(backups_);
    auto m = manifest_->read();
    if (!is_safe_project_id(id) || !m->find(id)) return std::unexpected(project_not_found());
    const std::string pid(id);
    auto made = back_up_held(*m, pid, reason);
    if (!made)
        return std::unexpected(Failure{FailureKind::save_failed,
                                       "Could not take a backup of project " + pid + ": " +
                                           made.error() + ". Free some disk space and try again."});
    prune_held(pid);
    return std::move(*made);
}

Outcome<std::vector<BackupInfo>> ProjectStore::backups(std::string_view id) const {
    MutexLock lock(backups_);
    auto m = manifest_->read();
    if (!is_safe_project_id(id) || !m->find(id)) return std::unexpected(project_not_found());
    return store::list_backups(project_dir(id, root_));
}

std::optional<Failure> ProjectStore::back_up_before(const WriteOrigin& origin,
                                                    std::string_view reason,
                                                    std::string_view before) {
    MutexLock lock(backups_);
    auto m = manifest_->read();
    if (auto refused = refusal(*m, origin, before)) return refused;
    // The refusal above ensures an active project, so this backs up that project.
    auto made = back_up_held(*m, *m->active_id, reason);
    if (!made) return backup_refused(before, made.error());
    prune_held(*m->active_id);
    return std::nullopt;
}

Outcome<Restored> ProjectStore::restore_backup(std::string_view id, std::string_view name) {
    MutexLock lock(backups_);
    auto m = manifest_->read();
    if (!is_safe_project_id(id) || !m->find(id)) return std::unexpected(project_not_found());
    const std::string pid(id);
    const fs::path dir = project_dir(pid, root_);
    // The name must have a backup's form and the backup must exist in the project's backups
    // folder.
    if (!is_backup_name(name) || files::is_absent(backups_dir(dir) / fs::path(name)))
        return std::unexpected(Failure{FailureKind::not_found, "Backup not found"});
    if (is_shared(pid))
        return std::unexpected(
            Failure{FailureKind::bad_input,
                    "Project " + pid +
                        " is shared: its backups are copies this machine took, and are "
                        "brought back by importing them (export, then import into the "
                        "project), which changes it for everyone"});
    const bool active = m->active_id == pid;
    if (active) {
        // The current generation is used, so only the no-project and read-only checks can refuse
        // here.
        if (auto refused = refusal(*m, WriteOrigin{generation_, {}}, "restoring the backup"))
            return std::unexpected(std::move(*refused));
    }
    auto before = back_up_held(*m, pid, "restore");
    if (!before) return std::unexpected(backup_refused("restoring the backup", before.error()));
    // Any failure before the commit discards the staged files and says that nothing was changed.
    auto not_restored = [&](const std::string& why) {
        discard_restore(dir);
        return std::unexpected(
            Failure{FailureKind::save_failed, "could not restore backup " + std::string(name) +
                                                  ": " + why + "; nothing was changed"});
    };
    auto staged = stage_restore(dir, name);
    if (!staged) return not_restored(staged.error());
    auto holds = [&](const std::string& file) {
        return std::find(staged->install.begin(), staged->install.end(), file) !=
               staged->install.end();
    };

    bool committed = false;
    Status installed;
    // An inactive project has nothing in memory to replace: committing and finishing the staged
    // files is enough.
    if (!active) {
        if (auto c = commit_restore(*staged); !c) return not_restored(c.error());
        committed = true;
        installed = finish_restore(dir);
    } else {
        // The backup's graph and queue are read before anything is decided: a backup that
        // does not load changes nothing.
        const fs::path staged_dir = staged_files_dir(dir);
        // Only file names are wanted here, so the paths are built without a root.
        const std::string gname = ProjectsManifest::db_path(pid).filename().string();
        const std::string sname = ProjectsManifest::spaces_path(pid).filename().string();
        const std::string qname = ProjectsManifest::queue_path(pid).filename().string();
        vectordb::Graph graph;
        if (holds(gname)) {
            auto loaded = vectordb::load_graph_files(staged_dir / gname, staged_dir / sname);
            if (!loaded) return not_restored("its graph does not load: " + loaded.error());
            graph = std::move(*loaded);
        }
        TaskQueueInner queue;
        if (holds(qname)) {
            auto text = files::read_file(staged_dir / qname);
            if (!text) return not_restored(text.error());
            auto decoded = decode_queue_file(*text);
            if (!decoded) return not_restored("its queue does not load: " + decoded.error());
            queue = std::move(*decoded);
        }
        SaveOrder& gorder = orders_.of(ProjectsManifest::db_path(pid, root_));
        SaveOrder& qorder = orders_.of(ProjectsManifest::queue_path(pid, root_));
        // queue_changes_ keeps every queue change out while the queue is replaced.
        MutexLock ordered(queue_changes_);
        {
            // Readers wait for the few renames and then see the restored state; saves of
            // the state it replaces that are still on their way are skipped.
            auto g = graph_->write();
            (void)gorder.hold([&](uint64_t& graph_durable) -> Status {
                return qorder.hold([&](uint64_t& queue_durable) -> Status {
                    if (auto c = commit_restore(*staged); !c) {
                        installed = c;
                        return c;
                    }
                    committed = true;
                    installed = finish_restore(dir);
                    if (!installed) return installed;
                    *g = std::move(graph);
                    // Each file gets a fresh number, recorded as what is now on disk for the
                    // restored state.
                    graph_durable = gorder.take();
                    *queue_.queue->write() = std::move(queue);
                    queue_durable = qorder.take();
                    return {};
                });
            });
            if (installed)
                dashboard_tx_.send(DashboardEvent{
                    DashboardEvent::GraphChanged{m->active_id, m->projects.size(), g->size()}});
        }
        if (installed)
            dashboard_tx_.send(
                DashboardEvent{DashboardEvent::QueueReordered{pid, queue_.ids(), queue_.counts()}});
    }
    // Not committed: the old files stand, so the staging is discarded. Committed but not finished:
    // the message says the next open or start completes it.
    if (!committed) return not_restored(installed.error());
    if (!installed)
        return std::unexpected(
            Failure{FailureKind::save_failed, "the restore of backup " + std::string(name) +
                                                  " was interrupted (" + installed.error() +
                                                  "); it is completed the next time the project is "
                                                  "opened or EkkE starts"});
    prune_held(pid);
    return Restored{std::string(name), std::move(*before)};
}

// ---- shared projects ----

std::unique_ptr<SharedProject> ProjectStore::make_shared(const std::string& id, DatabaseLink link) {
    // The sinks hand SharedProject the store's graph, queue and event channels; the count lambda
    // captures this, reading project_count_ at each call.
    SharedSinks sinks{graph_, queue_, queue_events_, dashboard_tx_,
                      [this] { return project_count_.load(); }};
    return std::make_unique<SharedProject>(id, std::move(link), std::move(sinks), err_);
}

Outcome<void> ProjectStore::change_shared_graph(
    const ProjectsManifest& m, std::string_view doing,
    const std::function<bool(vectordb::Graph&)>& change) {
    bool changed = false;
    auto done = shared_->change_graph(
        [&](vectordb::Graph& g) {
            changed = change(g);
            return changed;
        },
        doing);
    if (!done) return done;
    // A change that answered false sends no event and takes no number.
    if (changed) {
        // This machine's copy of the files (for backups and exports) now lacks the change.
        orders_.of(ProjectsManifest::db_path(*m.active_id, root_)).take();
        announce_graph(m);
    }
    return {};
}

bool ProjectStore::is_shared(std::string_view id) const {
    // Reads the link file on every call; an unsafe id or an unreadable link counts as not shared.
    if (!is_safe_project_id(id)) return false;
    auto link = read_database_link(project_dir(std::string(id), root_));
    return link && *link;
}

namespace {

Failure link_not_written(const Status& written) {
    return Failure{FailureKind::save_failed, written.error()};
}

}  // namespace

Outcome<ProjectMeta> ProjectStore::create_shared_project(std::string_view name,
                                                         const std::string& conninfo) {
    auto trimmed = project_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    if (manifest_problem_)
        return std::unexpected(Failure{FailureKind::manifest_unreadable, *manifest_problem_});
    ProjectMeta meta{generate_id(), std::move(*trimmed), now_ms()};
    // The project is created in the database first; only then is the local folder with its link
    // written and listed.
    if (auto made = store::create_shared_project(conninfo, meta); !made)
        return std::unexpected(made.error());
    return create_listed(meta, [&](const fs::path& dir) -> Status {
        return write_database_link(dir, DatabaseLink{conninfo, std::nullopt});
    });
}

Outcome<ProjectMeta> ProjectStore::attach_shared_project(const std::string& conninfo,
                                                         const std::string& shared_id) {
    if (!is_safe_project_id(shared_id))
        return std::unexpected(Failure{FailureKind::bad_input, "Not a project id: " + shared_id});
    if (manifest_problem_)
        return std::unexpected(Failure{FailureKind::manifest_unreadable, *manifest_problem_});
    // Checked before the database is contacted; create_listed checks again under the lock.
    if (manifest_->read()->find(shared_id))
        return std::unexpected(
            Failure{FailureKind::in_use, "This service lists project " + shared_id + " already"});
    auto found = find_shared_project(conninfo, shared_id);
    if (!found) return std::unexpected(found.error());
    return create_listed(*found, [&](const fs::path& dir) -> Status {
        return write_database_link(dir, DatabaseLink{conninfo, std::nullopt});
    });
}

Outcome<ProjectMeta> ProjectStore::share_project(std::string_view id, const std::string& conninfo) {
    if (!is_safe_project_id(id)) return std::unexpected(project_not_found());
    const std::string pid(id);
    if (is_shared(pid))
        return std::unexpected(
            Failure{FailureKind::bad_input, "Project " + pid + " is shared already"});
    // The connection text is parsed before anything else, and the error does not quote it.
    if (auto parts = pg::describe(conninfo); !parts)
        return std::unexpected(Failure{
            FailureKind::bad_input, "The database connection text is not valid: " + parts.error()});
    // This machine's files of the project are kept as they were.
    if (auto kept = back_up(pid, "share"); !kept) return std::unexpected(kept.error());
    // back_up takes the manifest read lock itself, so the write lock is taken only after it, and
    // the project is looked up again under it.
    auto m = manifest_->write();
    const ProjectMeta* meta = m->find(pid);
    if (!meta) return std::unexpected(project_not_found());
    const ProjectMeta copy = *meta;
    const bool active = m->active_id == pid;
    if (active && read_only_) return std::unexpected(Failure{FailureKind::read_only, *read_only_});
    // An active project is copied from memory, an inactive one from its files.
    if (active) {
        auto g = graph_->read();
        auto q = queue_.snapshot();
        if (auto copied = copy_into_shared(conninfo, copy, *g, q, std::nullopt); !copied)
            return std::unexpected(copied.error());
    } else {
        auto loaded = load_project(pid, root_, err_);
        if (loaded.problem)
            return std::unexpected(Failure{
                FailureKind::unreadable, "could not read project " + pid + ": " + *loaded.problem});
        if (auto copied =
                copy_into_shared(conninfo, copy, loaded.graph, loaded.queue, std::nullopt);
            !copied)
            return std::unexpected(copied.error());
    }
    const fs::path dir = project_dir(pid, root_);
    // The link is written only after the copy succeeded, so a failed copy leaves the project
    // local.
    if (auto written = write_database_link(dir, DatabaseLink{conninfo, std::nullopt}); !written)
        return std::unexpected(link_not_written(written));
    if (active) {
        auto next = make_shared(pid, DatabaseLink{conninfo, std::nullopt});
        auto fetched = next->fetch();
        if (!fetched) {
            // Shared, and the database answered a moment ago: it is read again as soon as it
            // answers, and writes wait for that.
            err_ << "Project " << pid
                 << " is shared but could not be read back yet: " << fetched.error().text
                 << std::endl;
        } else {
            next->install(std::move(*fetched));
        }
        next->follow_in_background();
        shared_ = std::move(next);
    }
    return copy;
}

Outcome<void> ProjectStore::set_project_root(std::string_view id, const fs::path& root) {
    // The path is checked before any lock is taken.
    if (!root.is_absolute())
        return std::unexpected(
            Failure{FailureKind::bad_input, "The project root must be an absolute path"});
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return std::unexpected(
            Failure{FailureKind::bad_input, "The project root is not a directory on this machine"});
    auto m = manifest_->write();
    if (!is_safe_project_id(id) || !m->find(id)) return std::unexpected(project_not_found());
    const std::string pid(id);
    const fs::path dir = project_dir(pid, root_);
    auto link = read_database_link(dir);
    if (!link) return std::unexpected(Failure{FailureKind::unreadable, link.error()});
    if (!*link)
        return std::unexpected(
            Failure{FailureKind::bad_input, "Project " + pid +
                                                " is not shared; its references keep "
                                                "the paths they were given"});
    DatabaseLink updated = **link;
    // Stored normalised: "/a/b/../c" becomes "/a/c".
    updated.root = root.lexically_normal();
    if (auto written = write_database_link(dir, updated); !written)
        return std::unexpected(link_not_written(written));
    if (m->active_id == pid) {
        // References are shown under the root: read the project again with the new one.
        auto next = make_shared(pid, updated);
        // The new reader is fetched before the old one is reset; a failed fetch still replaces the
        // old reader, only without installing anything.
        auto fetched = next->fetch();
        shared_.reset();
        if (fetched) next->install(std::move(*fetched));
        next->follow_in_background();
        shared_ = std::move(next);
    }
    return {};
}

Outcome<void> ProjectStore::drop_shared_project(std::string_view id, std::string_view name) {
    DatabaseLink link;
    {
        // These checks run under a read lock that ends before the database is contacted;
        // delete_project then takes the lock again and makes its own checks.
        auto m = manifest_->read();
        const ProjectMeta* meta = is_safe_project_id(id) ? m->find(id) : nullptr;
        if (!meta) return std::unexpected(project_not_found());
        // The exact name is required as confirmation before the project is removed for everyone.
        if (meta->name != name)
            return std::unexpected(
                Failure{FailureKind::bad_input,
                        "To remove a shared project for everyone, give its exact name (\"" +
                            meta->name + "\")"});
        if (m->active_id == id)
            return std::unexpected(
                Failure{FailureKind::in_use,
                        "Cannot remove the active project. Switch to another project first."});
        auto read = read_database_link(project_dir(std::string(id), root_));
        if (!read) return std::unexpected(Failure{FailureKind::unreadable, read.error()});
        if (!*read)
            return std::unexpected(
                Failure{FailureKind::bad_input, "Project " + std::string(id) + " is not shared"});
        link = std::move(**read);
    }
    if (auto dropped = store::drop_shared_project(link.conninfo, std::string(id)); !dropped)
        return dropped;
    return delete_project(id);
}

}  // namespace ekke::store
