// The stale review behind the dashboard: every reference that needs a look (STALE,
// MISSING, or never hashed and its file gone), grouped by file, with the note's text, the
// referenced lines as they are now and the copy taken when the reference was hashed; and
// the per-reference actions (re-hash once reviewed, remove, re-point), one or many at once.
#include <map>

#include "api/dashboard_queries.hpp"
#include "api/routes.hpp"
#include "http/extract.hpp"
#include "knowledge/review.hpp"
#include "store/ref_copies.hpp"
#include "util/json_decode.hpp"

namespace ekke::api {

namespace {

using nlohmann::json;

// A reference paired with the note that holds it, copied out so that files can be read without
// holding the graph lock.
struct Listed {
    uint64_t node_id;
    vectordb::FileRef ref;
};

// The note fields shown beside each reference; they are looked up once per note.
struct NoteText {
    std::string kind, context;
    std::vector<std::string> topics;
};

// A line bound is optional; an absent one goes out as JSON null.
json opt_line(const std::optional<uint32_t>& v) {
    return v ? json(*v) : json(nullptr);
}

// Builds the review in three phases so the graph is never locked while files are read: it copies
// every reference out under a read lock, reads and hashes each file with no lock held, then locks
// again only to fetch the notes that kept an entry. The stale and missing counts cover all files.
json review_json(const ApiState& state) {
    std::vector<Listed> refs;
    std::map<uint64_t, NoteText> notes;
    {
        // This guard lives only inside the block, so it is released before any file is read.
        auto g = state.graph->read();
        for (const auto& [id, node] : g->nodes())
            for (const auto& ref : node.file_refs) refs.push_back({id, ref});
    }
    std::map<std::string, std::vector<Listed>> by_file;
    // std::map gives the files in sorted path order; references within a file keep the order they
    // had in the graph.
    for (auto& r : refs) by_file[r.ref.path].push_back(std::move(r));
    // refs' entries have been moved out, and refs is not used again.
    refs.clear();

    std::vector<store::RefCopy> copies;
    // Saved copies are loaded only for an active project whose id passes is_safe_project_id;
    // otherwise copies stays empty and every copy field is null.
    if (auto active = state.manifest->read()->active_id;
        active && store::is_safe_project_id(*active))
        copies = store::read_ref_copies(
            store::ProjectsManifest::db_path(*active, state.settings->root).parent_path());
    // Finds a saved copy by exact hash, and the first match wins. An unhashed reference or a hash
    // with no copy gives null. Each call scans the whole list.
    auto copy_of = [&](const std::optional<std::string>& hash) -> json {
        if (!hash) return nullptr;
        for (const auto& c : copies)
            if (c.hash == *hash) return {{"lines", c.lines}, {"cut", c.cut}, {"at", c.at_ms}};
        return nullptr;
    };

    struct Entry {
        Listed listed;
        vectordb::RefStatus status;
        std::optional<store::RangeText> current;
    };
    std::vector<std::pair<std::string, std::vector<Entry>>> files;
    size_t stale = 0, missing = 0;
    for (auto& [path, list] : by_file) {
        // One read of each file serves every range it holds.
        auto text = vectordb::read_text_file(path);
        std::vector<Entry> keep;
        for (auto& l : list) {
            // The status starts as Missing: when a file cannot be read, every reference into it is
            // listed as missing, hashed or not.
            vectordb::RefStatus status = vectordb::RefStatus::Missing;
            if (text) {
                if (!l.ref.hash) continue;  // never hashed, but its file is there
                status =
                    vectordb::hash_range(*text, l.ref.line_start, l.ref.line_end) == *l.ref.hash
                        ? vectordb::RefStatus::Fresh
                        : vectordb::RefStatus::Stale;
                if (status == vectordb::RefStatus::Fresh) continue;
            }
            (status == vectordb::RefStatus::Stale ? stale : missing) += 1;
            std::optional<store::RangeText> current;
            // A file that could not be read has no current lines, so current stays empty.
            if (text) current = store::range_lines(*text, l.ref.line_start, l.ref.line_end);
            keep.push_back({std::move(l), status, std::move(current)});
        }
        // A file whose references are all fresh, or unhashed with the file present, is left out.
        if (!keep.empty()) files.emplace_back(path, std::move(keep));
    }
    {
        auto g = state.graph->read();
        for (const auto& [path, entries] : files)
            for (const auto& e : entries)
                if (const auto* node = g->find(e.listed.node_id); node && !notes.contains(node->id))
                    notes[node->id] = {node_kind(*node), node->context, node->topics};
    }
    json out_files = json::array();
    for (auto& [path, entries] : files) {
        json list = json::array();
        bool exists = false;
        for (const auto& e : entries) {
            // exists is true if any reference in the file has current lines, which happens only
            // when the file was read.
            exists = exists || e.current.has_value();
            const NoteText& note = notes[e.listed.node_id];
            list.push_back(
                {{"node_id", e.listed.node_id},
                 {"kind", note.kind},
                 {"topics", note.topics},
                 {"context", note.context},
                 {"path", path},
                 {"line_start", opt_line(e.listed.ref.line_start)},
                 {"line_end", opt_line(e.listed.ref.line_end)},
                 {"hash", e.listed.ref.hash ? json(*e.listed.ref.hash) : json(nullptr)},
                 {"state", e.listed.ref.hash ? ref_state_name(e.status) : "unhashed"},
                 {"label", vectordb::format_ref(e.listed.ref, e.status)},
                 {"current", e.current ? json{{"lines", e.current->lines}, {"cut", e.current->cut}}
                                       : json(nullptr)},
                 {"copy", copy_of(e.listed.ref.hash)}});
        }
        out_files.push_back({{"path", path}, {"exists", exists}, {"refs", std::move(list)}});
    }
    return {{"files", std::move(out_files)}, {"stale", stale}, {"missing", missing}};
}

std::optional<uint32_t> opt_line_field(const json& obj, const char* key) {
    auto it = obj.find(key);
    // A missing or null bound means no bound; a present one must decode through as_u32.
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return jd::as_u32(*it);
}

std::vector<knowledge::RefEdit> decode_ref_edits(const json& body) {
    const auto& obj = jd::object(body, "ReviewRefsRequest");
    const json& list = jd::required(obj, "edits");
    // Unlike the id lists, a non-array here throws with its own message.
    if (!list.is_array()) throw jd::DecodeError("edits: expected an array");
    std::vector<knowledge::RefEdit> out;
    for (const auto& item : list) {
        const auto& e = jd::object(item, "RefEdit");
        knowledge::RefEdit edit;
        edit.target = {jd::u64_field(e, "node_id"), jd::string_field(e, "path"),
                       opt_line_field(e, "line_start"), opt_line_field(e, "line_end")};
        // An edit with no action is treated as rehash.
        std::string action = jd::opt_string(e, "action").value_or("rehash");
        if (action == "rehash") {
            edit.action = knowledge::RefAction::rehash;
        } else if (action == "remove") {
            edit.action = knowledge::RefAction::remove;
        } else if (action == "repoint") {
            edit.action = knowledge::RefAction::repoint;
            // Only repoint reads to. It must be present and parse as a reference, and its error is
            // prefixed with "to:"; for the other actions a to field is ignored.
            auto to = vectordb::ref_from_item(jd::required(e, "to"));
            if (!to) throw jd::DecodeError("to: " + to.error());
            edit.to = std::move(*to);
        } else {
            // An unknown action fails the whole body during decoding, so no edit is applied.
            throw jd::DecodeError("action: expected rehash, remove or repoint");
        }
        out.push_back(std::move(edit));
    }
    return out;
}

}  // namespace

void add_review_routes(http::Router& router, ApiState state) {
    router.add("GET", "/dashboard/review",
               [state](http::Request&) { return http::Response::json(review_json(state)); });

    // {"edits": [{"node_id", "path", "line_start", "line_end", "action": "rehash" | "remove" |
    // "repoint", "to"?}]}: each result as it came out, and the counts.
    router.add("POST", "/dashboard/review/refs", [state](http::Request& req) {
        auto edits = http::decode_body(req, decode_ref_edits);
        if (!edits) return edits.error();
        // All edits go in one call with the request's write origin; if the whole call fails, it
        // returns before any result is reported.
        auto done = knowledge::edit_refs(state, write_origin(state, req), std::move(*edits));
        if (!done) return failure_response(done.error());
        json results = json::array();
        std::map<std::string, size_t> counts{
            {"fresh", 0}, {"STALE", 0}, {"MISSING", 0}, {"removed", 0}, {"not found", 0}};
        for (const auto& r : done->results) {
            ++counts[r.state];
            results.push_back(
                {{"node_id", r.target.node_id},
                 {"path", r.target.path},
                 {"line_start", opt_line(r.target.line_start)},
                 {"line_end", opt_line(r.target.line_end)},
                 {"state", r.state},
                 {"ref", r.ref ? json(vectordb::file_ref_to_json(*r.ref)) : json(nullptr)},
                 {"warnings", r.warnings}});
        }
        // The results are built before the save check but sent only when the save succeeded; an
        // unsaved review answers 500 with the not_saved message and drops the per-edit results.
        if (!done->saved) return not_saved("Reviewed the references", done->saved.error());
        return http::Response::json({{"results", std::move(results)},
                                     {"fresh", counts["fresh"]},
                                     {"stale", counts["STALE"]},
                                     {"missing", counts["MISSING"]},
                                     {"removed", counts["removed"]},
                                     {"not_found", counts["not found"]}});
    });
}

}  // namespace ekke::api
