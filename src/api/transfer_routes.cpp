// Export and import of a project (the format is in store/transfer_format.hpp).
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "api/routes.hpp"
#include "http/body_pipe.hpp"
#include "http/event_stream.hpp"
#include "store/export.hpp"
#include "store/import.hpp"
#include "store/transfer_format.hpp"
#include "util/gzip.hpp"
#include "util/json_optional.hpp"

namespace ekke::api {

namespace {

namespace fs = std::filesystem;

// Exports streaming at once; another one waits for a free place (a 503 to try again).
constexpr int kMaxExports = 4;

// The project's name reduced to characters safe in a file name on every system.
std::string file_name_part(std::string_view name) {
    // Keeps letters, digits, '.', '_' and '-' and turns each run of other bytes into one '-',
    // never at the start because out must already be non-empty. For example, "My Project (v2)!"
    // builds "My-Project-v2-" and the trailing trim below gives "My-Project-v2".
    std::string out;
    for (unsigned char c : name) {
        bool safe = std::isalnum(c) || c == '.' || c == '_' || c == '-';
        if (safe)
            out += static_cast<char>(c);
        else if (!out.empty() && out.back() != '-')
            out += '-';
        // The check comes after the append, so the loop stops once 64 characters are kept; the
        // trims below can only shorten the result further.
        if (out.size() >= 64) break;
    }
    while (!out.empty() && (out.back() == '-' || out.back() == '.')) out.pop_back();
    while (!out.empty() && (out.front() == '-' || out.front() == '.')) out.erase(0, 1);
    // An empty name, or one made only of dropped or trimmed characters such as "!!!", falls back
    // to "project".
    return out.empty() ? "project" : out;
}

// Whether the client takes gzip (a "gzip" or "*" coding not refused with q=0).
bool accepts_gzip(std::optional<std::string_view> header) {
    // With no Accept-Encoding header the export is sent uncompressed.
    if (!header) return false;
    std::string_view rest = *header;
    // Each comma-separated item is lowercased with spaces and tabs removed, so " GZip ; q=0" is
    // compared as "gzip;q=0".
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::string lower;
        for (char c : item)
            if (c != ' ' && c != '\t') lower += static_cast<char>(std::tolower(c));
        size_t semi = lower.find(';');
        std::string coding = lower.substr(0, semi);
        // Only the parameter text written as ";q=0", ";q=0." or starting ";q=0.0" counts as
        // refusal. For example, "deflate, gzip;q=0" gives false, and "*;q=0.5" gives true.
        bool refused = semi != std::string::npos &&
                       (lower.substr(semi) == ";q=0" || lower.substr(semi).starts_with(";q=0.0") ||
                        lower.substr(semi) == ";q=0.");
        if ((coding == "gzip" || coding == "*") && !refused) return true;
    }
    return false;
}

http::Response export_project(const ApiState& state, http::Request& req,
                              const std::shared_ptr<std::atomic<int>>& running) {
    // The project's files are opened before a slot is taken, so an unknown id fails without
    // touching the counter.
    auto files = state.store->open_files(req.params.at("id"));
    if (!files) return failure_response(files.error());
    store::ExportOptions options;
    // Vectors are included unless the query parameter is exactly "false"; a missing parameter
    // keeps them.
    options.vectors = req.query_param("vectors") != "false";
    bool gzip = accepts_gzip(req.header("Accept-Encoding"));
    // fetch_add returns the count before the increment. With kMaxExports at 4, a fifth concurrent
    // caller sees 4, undoes its own increment and gets the 503. An accepted export gives its slot
    // back only when its thread ends.
    if (running->fetch_add(1) >= kMaxExports) {
        running->fetch_sub(1);
        return http::Response::text(503,
                                    "Too many exports are running at once; try again when "
                                    "one has finished.");
    }
    // The same timestamp goes into the file name and into write_export, so the two agree.
    uint64_t now = store::now_ms();
    http::EventStream::Options stream_options;
    stream_options.capacity = 4;  // pieces of about 1 MiB: the export's memory stays small
    stream_options.keep_alive = std::chrono::milliseconds(0);
    auto stream = std::make_shared<http::EventStream>(stream_options);
    http::Response response;
    response.status = 200;
    response.set_header("Content-Type", "application/x-ndjson");
    // The download name is the cleaned project name, a dash, the first ten characters of the UTC
    // time text and the ".ekke.jsonl" suffix.
    response.set_header("Content-Disposition",
                        "attachment; filename=\"" + file_name_part(files->meta.name) + "-" +
                            store::transfer::utc_time_text(now).substr(0, 10) + ".ekke.jsonl\"");
    response.set_header("Cache-Control", "no-store");
    if (gzip) response.set_header("Content-Encoding", "gzip");
    // Vary is set in both cases because the body differs with Accept-Encoding.
    response.set_header("Vary", "Accept-Encoding");
    // The response goes back at once with only the stream attached; the detached thread below
    // produces the body into it.
    response.stream = stream;
    // The files stay open in the thread; it ends when the export is written or the client
    // has gone (a push then answers false).
    std::thread([stream, running, files = std::move(*files), options, gzip, now]() mutable {
        std::optional<gzip::Deflater> deflater;
        if (gzip) deflater.emplace();
        std::string packed;
        // The sink returns the push result, and false tells write_export to stop. When the
        // deflater holds bytes back and emits nothing, the sink returns true without pushing an
        // empty piece. packed is reused for every piece.
        auto sink = [&](std::string_view piece) {
            if (!deflater) return stream->push(std::string(piece));
            packed.clear();
            deflater->write(piece, packed);
            return packed.empty() || stream->push(std::move(packed));
        };
        auto written = store::write_export(files, options, now, sink);
        // On a write failure the stream is aborted rather than finished, so the client never
        // receives a truncated export as if it were complete.
        if (!written) {
            stream->abort();
        } else {
            // finish() flushes the deflater's remaining bytes and the gzip trailer before the
            // stream ends. The result of this last push is not checked.
            if (deflater) {
                packed.clear();
                deflater->finish(packed);
                stream->push(std::move(packed));
            }
            stream->finish();
        }
        // The slot is released on both paths, after the stream is closed.
        running->fetch_sub(1);
    }).detach();
    return response;
}

// ---- import ----

struct ImportRequest {
    // Carries the parsed request: the options handed to the store's import, whether to re-embed
    // the notes of other models, and whether the body is gzip.
    store::ImportOptions options;
    bool reembed = false;
    bool gzip = false;
};

// Checks the headers and query before any of the body is read. The media type is the part before
// ';', lowercased with spaces removed, so "Application/X-NDJSON; charset=utf-8" passes. A missing
// Content-Type leaves media empty and gives 415.
std::expected<ImportRequest, http::Response> import_request(const http::Request& req) {
    ImportRequest out;
    auto type = req.header("Content-Type");
    std::string media;
    if (type)
        for (char c : type->substr(0, type->find(';')))
            if (c != ' ') media += static_cast<char>(std::tolower(c));
    if (media != "application/x-ndjson" && media != "application/jsonl" &&
        media != "application/octet-stream")
        return std::unexpected(http::Response::text(
            415,
            "Send the export with Content-Type: application/x-ndjson (or application/jsonl, "
            "application/octet-stream)."));
    // An empty Content-Encoding is treated like identity. Only a single "gzip" or "x-gzip" sets
    // gzip; a list such as "gzip, identity" gets 415.
    if (auto coding = req.header("Content-Encoding"); coding && !coding->empty()) {
        std::string lower;
        for (char c : *coding)
            if (c != ' ') lower += static_cast<char>(std::tolower(c));
        if (lower == "gzip" || lower == "x-gzip")
            out.gzip = true;
        else if (lower != "identity")
            return std::unexpected(http::Response::text(
                415, "Content-Encoding " + std::string(*coding) +
                         " is not supported; send the body as it is or with gzip."));
    }
    // Every rewrite parameter is parsed in order, and the first one that does not parse gives a
    // 400 with the parser's message.
    for (const auto& text : req.query_params("rewrite")) {
        auto rule = store::parse_rewrite(text);
        if (!rule) return std::unexpected(http::Response::text(400, "Error: " + rule.error()));
        out.options.rewrite.push_back(std::move(*rule));
    }
    // Both flags are on only for the exact text "true".
    out.options.skip_duplicates = req.query_param("skip_duplicates") == "true";
    out.reembed = req.query_param("reembed") == "true";
    return out;
}

http::Response problem_response(const store::ImportProblem& problem) {
    // The line is null for problems without one, such as a failure reading the body stream.
    nlohmann::json body = {{"error", problem.text()}, {"line", or_null(problem.line)}};
    return http::Response::json(body, problem.status);
}

// Reads the whole body into a checked plan.
std::expected<store::ImportPlan, store::ImportProblem> read_body(http::Request& req, bool gzip) {
    // read_import calls the source repeatedly. Each call fills piece and returns true, returns
    // false at the end, or returns a problem. given makes a body that was read whole come out as a
    // single piece followed by false.
    bool given = false;
    store::PieceSource source =
        [&](std::string& piece) -> std::expected<bool, store::ImportProblem> {
        if (!req.body_stream) {
            // A body read whole by the frame (no streaming route): one piece.
            if (given) return false;
            given = true;
            // The body is moved out, so req.body is left with an unspecified value after the first
            // call.
            piece = std::move(req.body);
            return true;
        }
        // A stream read error becomes a problem with no line and the stream's own failure status.
        auto more = req.body_stream->read(piece);
        if (!more)
            return std::unexpected(store::ImportProblem{std::nullopt, more.error(),
                                                        req.body_stream->failure_status()});
        return *more;
    };
    return store::read_import(source, gzip);
}

// Warnings about references whose files this machine does not have.
void check_referenced_files(const vectordb::Graph& graph, const std::vector<uint64_t>& ids,
                            store::ImportCounts& counts) {
    // At most 10000 distinct paths are checked, so both numbers in the warning are capped there;
    // the set also merges repeated paths across nodes.
    constexpr size_t kMaxChecked = 10000;
    std::unordered_set<std::string> paths;
    for (uint64_t id : ids)
        if (const auto* node = graph.find(id))
            for (const auto& ref : node->file_refs)
                if (paths.size() < kMaxChecked) paths.insert(ref.path);
    size_t missing = 0;
    for (const auto& path : paths) {
        std::error_code ec;
        // The error_code overload does not throw; when the path cannot be checked, exists returns
        // false and the path counts as missing.
        if (!fs::exists(path, ec)) ++missing;
    }
    if (missing)
        counts.warnings.push_back(
            std::to_string(missing) + " of the " + std::to_string(paths.size()) +
            " referenced files do not exist on this machine, so their notes show as MISSING. If "
            "the checkout sits elsewhere here, import again with ?rewrite=OLD:NEW.");
}

nlohmann::ordered_json import_answer(const store::ProjectMeta& meta,
                                     const store::ImportCounts& counts,
                                     const std::optional<nlohmann::json>& reembed) {
    return {
        {"project", meta.to_json()},
        {"imported", {{"nodes", counts.nodes}, {"links", counts.links}, {"tasks", counts.tasks}}},
        {"skipped", {{"nodes", counts.skipped_nodes}, {"tasks", counts.skipped_tasks}}},
        {"pending", counts.pending},
        {"warnings", counts.warnings},
        {"reembed", reembed ? *reembed : nlohmann::json(nullptr)}};
}

// The ids placed by an import: those from `first` on.
std::vector<uint64_t> ids_from(const vectordb::Graph& graph, uint64_t first) {
    std::vector<uint64_t> ids;
    // Every node is scanned, so the cost grows with the whole graph, not with the size of the
    // import.
    for (const auto& [id, node] : graph.nodes())
        if (id >= first) ids.push_back(id);
    return ids;
}

std::string pending_warning(uint64_t pending, bool active) {
    std::string text = std::to_string(pending) +
                       " notes came without a vector; they are found by keywords until embedded.";
    // The advice to switch to the project and start re-embedding is added only for a project that
    // is not active; an active one starts re-embedding in import_into.
    if (!active)
        text +=
            " Switch to the project and start re-embedding (POST /api/vector-db/reembed) to "
            "embed them.";
    return text;
}

// Every hash the graph's references hold.
std::unordered_set<std::string> ref_hashes(const vectordb::Graph& g) {
    // This set is returned from the callback given to add_ref_copies.
    std::unordered_set<std::string> hashes;
    for (const auto& [id, node] : g.nodes())
        for (const auto& ref : node.file_refs)
            if (ref.hash) hashes.insert(*ref.hash);
    return hashes;
}

fs::path project_folder(const ApiState& state, const std::string& id) {
    // The project folder is taken from where the manifest places the project's database file.
    return store::ProjectsManifest::db_path(id, state.settings->root).parent_path();
}

// Nothing is created until the body has been read and checked. The graph and task queue are built
// in memory and are written by the callback of create_project_with.
http::Response import_new(const ApiState& state, http::Request& req) {
    auto asked = import_request(req);
    if (!asked) return std::move(asked.error());
    auto plan = read_body(req, asked->gzip);
    if (!plan) return problem_response(plan.error());
    // The name comes from the first non-empty source: ?name, then the X-Ekke-Project-Name header,
    // then the export's own project name, then "Imported project".
    std::string name = req.query_param("name").value_or("");
    if (name.empty())
        if (auto header = req.header("X-Ekke-Project-Name")) name = std::string(*header);
    if (name.empty()) name = plan->header.project_name;
    if (name.empty()) name = "Imported project";
    store::ImportCounts counts;
    vectordb::Graph graph;
    // The graph is new, so ids_from(graph, 1) below treats every placed node as imported.
    store::place_nodes(graph, *plan, asked->options, counts);
    store::TaskQueueInner queue;
    queue.tasks = store::tasks_to_add(*plan, {}, 1, asked->options, counts);
    // next_id is one past the id of the last task, so tasks 1 to 3 give 4, and an empty queue
    // gives 1.
    queue.next_id = queue.tasks.empty() ? 1 : queue.tasks.back().id + 1;
    check_referenced_files(graph, ids_from(graph, 1), counts);
    // The reference copies are moved out before the plan is reset, because add_ref_copies runs
    // later inside the callback.
    std::vector<store::RefCopy> copies = std::move(plan->ref_copies);
    *plan = store::ImportPlan{};  // the staged copy is no longer needed
    if (counts.pending) counts.warnings.push_back(pending_warning(counts.pending, false));
    auto made = state.store->create_project_with(name, [&](const fs::path& dir) -> Status {
        // Only the file-name part of the manifest's paths is used, joined to the new folder dir.
        fs::path graph_path = dir / store::ProjectsManifest::db_path("p").filename();
        if (auto saved = vectordb::save_graph_files(
                graph, graph_path, store::ProjectsManifest::spaces_beside(graph_path));
            !saved)
            return saved;
        auto text = store::encode_queue_file(queue);
        if (!text) return fail(text.error());
        if (auto written = files::write_file_atomic(
                dir / store::ProjectsManifest::queue_path("p").filename(), *text);
            !written)
            return written;
        return store::add_ref_copies(dir, std::move(copies), [&] { return ref_hashes(graph); });
    });
    // Any Status failure from the callback fails the whole creation here.
    if (!made) return failure_response(made.error());
    // No re-embedding is started for a new project, so reembed is null.
    return http::Response::json(import_answer(*made, counts, std::nullopt), 201);
}

http::Response import_into(const ApiState& state, http::Request& req) {
    std::string id = req.params.at("id");
    auto asked = import_request(req);
    if (!asked) return std::move(asked.error());
    store::ProjectMeta meta;
    bool active = false;
    {
        // The manifest is read in its own block, so its handle is dropped before the long body
        // read.
        auto m = state.manifest->read();
        const auto* found = m->find(id);
        if (!found) return failure_response(Failure{FailureKind::not_found, "Project not found"});
        meta = *found;
        // An active project is changed through its graph in memory; any other project is changed
        // on disk with change_inactive.
        active = m->active_id == id;
    }
    auto plan = read_body(req, asked->gzip);
    if (!plan) return problem_response(plan.error());
    store::ImportCounts counts;
    std::optional<nlohmann::json> reembed;
    // The file is whole and sound: keep the project as it was before changing it.
    if (active) {
        store::WriteOrigin origin = state.store->origin(id);
        if (auto refused = state.store->back_up_before(origin, "import", "importing"))
            return failure_response(*refused);
        uint64_t first = 0;
        auto placed = state.store->change_graph(origin, "importing", [&](vectordb::Graph& g) {
            // first is read inside the change, so it is the id the first placed node receives;
            // ids_from uses it later to pick out only the imported nodes.
            first = g.next_id();
            store::place_nodes(g, *plan, asked->options, counts);
            return true;
        });
        if (!placed) return failure_response(placed.error());
        // The callback receives the current queue, so the new tasks are numbered on from
        // q.next_id.
        auto tasks = state.store->append_tasks(origin, [&](const store::TaskQueueInner& q) {
            return store::tasks_to_add(*plan, q.tasks, q.next_id, asked->options, counts);
        });
        // At this point the notes are already placed, so a failure to keep the copies only adds a
        // warning.
        if (auto kept =
                store::add_ref_copies(project_folder(state, id), std::move(plan->ref_copies),
                                      [&] { return ref_hashes(*state.graph->read()); });
            !kept)
            counts.warnings.push_back("the copies of referenced lines were not kept: " +
                                      kept.error());
        *plan = store::ImportPlan{};
        {
            // The graph is read again after the change, so the new nodes' references can be
            // checked.
            auto g = state.graph->read();
            check_referenced_files(*g, ids_from(*g, first), counts);
        }
        // A failed save of notes or tasks becomes a warning, and the answer is still 201.
        if (!placed->saved)
            counts.warnings.push_back("the notes are imported in memory but not saved: " +
                                      placed->saved.error());
        if (!tasks)
            counts.warnings.push_back("the tasks were not imported: " + tasks.error().text);
        else if (!tasks->saved)
            counts.warnings.push_back("the tasks are imported in memory but not saved: " +
                                      tasks->saved.error());
        if (counts.pending) counts.warnings.push_back(pending_warning(counts.pending, true));
        // Notes without a vector are embedded in the background; with ?reembed=true so are the
        // notes of other models.
        if (counts.pending || asked->reembed) {
            // ?reembed=true selects the notes not in the active model's space; otherwise only the
            // notes without a vector are embedded.
            auto what = asked->reembed ? knowledge::ReembedWhat::NotActiveModel
                                       : knowledge::ReembedWhat::MissingVectors;
            auto started = state.reembed->start(state, what);
            if (started)
                reembed = nlohmann::json{{"state", "running"}, {"total", started->total}};
            else
                counts.warnings.push_back("re-embedding did not start: " + started.error().text);
        }
    } else {
        // Here the backup comes before the change, and the graph and queue change together in one
        // callback.
        if (auto backup = state.store->back_up(id, "import"); !backup)
            return failure_response(backup.error());
        auto changed = state.store->change_inactive(
            id, [&](vectordb::Graph& g, store::TaskQueueInner& q) -> Status {
                uint64_t first = g.next_id();
                store::place_nodes(g, *plan, asked->options, counts);
                auto added = store::tasks_to_add(*plan, q.tasks, q.next_id, asked->options, counts);
                for (auto& t : added) {
                    // next_id stays one past the highest id among the added tasks.
                    q.next_id = std::max(q.next_id, t.id + 1);
                    q.tasks.push_back(std::move(t));
                }
                check_referenced_files(g, ids_from(g, first), counts);
                return {};
            });
        if (!changed) return failure_response(changed.error());
        // The project is not in memory: the copies it already has and the imported ones stay.
        std::unordered_set<std::string> hashes;
        for (const auto& c : store::read_ref_copies(project_folder(state, id)))
            hashes.insert(c.hash);
        for (const auto& c : plan->ref_copies) hashes.insert(c.hash);
        if (auto kept = store::add_ref_copies(project_folder(state, id),
                                              std::move(plan->ref_copies), [&] { return hashes; });
            !kept)
            counts.warnings.push_back("the copies of referenced lines were not kept: " +
                                      kept.error());
        if (counts.pending) counts.warnings.push_back(pending_warning(counts.pending, false));
    }
    // meta is the manifest entry read before the import.
    return http::Response::json(import_answer(meta, counts, reembed), 201);
}

}  // namespace

void add_transfer_routes(http::Router& router, ApiState state) {
    // The counter is shared by every export handler and by their threads through the shared_ptr,
    // so it outlives any single request.
    auto running = std::make_shared<std::atomic<int>>(0);
    router.add("GET", "/projects/{id}/export", [state, running](http::Request& req) {
        return export_project(state, req, running);
    });
    // The import routes are streamed so that read_body can consume body_stream; read_body also
    // accepts a body that was read whole.
    router.add_streamed("POST", "/projects/import",
                        [state](http::Request& req) { return import_new(state, req); });
    router.add_streamed("POST", "/projects/{id}/import",
                        [state](http::Request& req) { return import_into(state, req); });
}

}  // namespace ekke::api
