/*
 * Reads an export made of one JSON object per line, pulled in pieces from a PieceSource and
 * optionally gunzipped, into an ImportPlan, then places that plan into a graph and a task list.
 * read_import feeds each piece to a LineReader, which splits it at newlines and parses each
 * complete line in turn. The first non-blank line must be the header; node lines follow, then task
 * lines, and both are counted against the header. Checks throw Bad, which take_line turns into an
 * ImportProblem carrying the line number. place_nodes and tasks_to_add take a finished plan and
 * give its nodes and tasks fresh ids.
 */
#include "store/import.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "store/projects.hpp"
#include "util/base64.hpp"
#include "util/gzip.hpp"

namespace ekke::store {

namespace {

using json = nlohmann::json;

// A line's fault, thrown while checking it and caught once per line.
struct Bad {
    std::string what;
};

// A key that is present with a null value still counts as present here; only an absent key throws.
const json& field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw Bad{std::string("\"") + key + "\" is missing"};
    return *it;
}

// Accepts an unsigned number or a signed integer of 0 or more; floats such as 1.5 and negatives
// such as -3 throw.
uint64_t unsigned_of(const json& value, const char* key) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
        throw Bad{std::string("\"") + key + "\" must be a whole number of 0 or more"};
    return value.get<uint64_t>();
}

uint64_t unsigned_field(const json& obj, const char* key) {
    return unsigned_of(field(obj, key), key);
}

// An absent key and a null value both give nullopt; any other value must pass unsigned_of.
std::optional<uint64_t> optional_unsigned(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return unsigned_of(*it, key);
}

std::string text_field(const json& obj, const char* key) {
    const json& value = field(obj, key);
    if (!value.is_string()) throw Bad{std::string("\"") + key + "\" must be a text"};
    return value.get<std::string>();
}

// Absent or null gives nullopt, but a present value of another type, such as a number, throws
// rather than being ignored.
std::optional<std::string> optional_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Bad{std::string("\"") + key + "\" must be a text or null"};
    return it->get<std::string>();
}

const json& array_field(const json& obj, const char* key) {
    const json& value = field(obj, key);
    if (!value.is_array()) throw Bad{std::string("\"") + key + "\" must be a list"};
    return value;
}

// Exactly 64 characters, each 0-9 or a-f; upper-case letters are refused.
bool is_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Values above UINT32_MAX throw instead of being silently truncated by the cast below.
std::optional<uint32_t> line_number(const json& obj, const char* key) {
    auto value = optional_unsigned(obj, key);
    if (value && *value > UINT32_MAX) throw Bad{std::string("\"") + key + "\" is too large"};
    return value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
}

// Upper bound on a vector length, applied both to a header space's dim and to a node's dim.
constexpr size_t kMaxDim = 65536;

// Optional parts are treated unevenly: a non-object "project" or a non-boolean "vectors" is
// ignored, but a non-text name, id or exported_at throws through optional_text; "counts" is
// required.
transfer::Header read_header(const json& line) {
    // value() gives a null json when "format" is absent, which never equals the format name, so a
    // missing field also lands here.
    if (!line.is_object() || line.value("format", json()) != transfer::kFormatName)
        throw Bad{
            "this is not an EkkE export: its first line must be the header with \"format\": "
            "\"ekke-export\""};
    transfer::Header h;
    h.version = unsigned_field(line, "version");
    if (h.version == 0) throw Bad{"\"version\" must be 1 or more"};
    if (h.version > transfer::kFormatVersion)
        throw Bad{"the file has format version " + std::to_string(h.version) +
                  ", newer than this service reads (" + std::to_string(transfer::kFormatVersion) +
                  "); update EkkE to import it"};
    if (auto it = line.find("project"); it != line.end() && it->is_object()) {
        if (auto name = optional_text(*it, "name")) h.project_name = *name;
        if (auto id = optional_text(*it, "id")) h.project_id = *id;
    }
    if (auto at = optional_text(line, "exported_at")) h.exported_at = *at;
    if (auto it = line.find("vectors"); it != line.end() && it->is_boolean())
        h.vectors = it->get<bool>();
    // Spaces are numbered from 1 so that a node's "space" n selects header.spaces[n-1]; with two
    // entries the second must say "space": 2.
    if (line.contains("spaces")) {
        const json& spaces = array_field(line, "spaces");
        for (size_t i = 0; i < spaces.size(); ++i) {
            const json& s = spaces[i];
            if (!s.is_object()) throw Bad{"each of \"spaces\" must be an object"};
            if (unsigned_field(s, "space") != i + 1)
                throw Bad{"\"spaces\" must be numbered 1, 2, ... in order"};
            vectordb::EmbeddingSpace space{text_field(s, "provider"), text_field(s, "model"),
                                           unsigned_field(s, "dim")};
            if (space.dim == 0 || space.dim > kMaxDim)
                throw Bad{"space " + std::to_string(i + 1) + " has a length out of range"};
            h.spaces.push_back(std::move(space));
        }
    }
    const json& counts = field(line, "counts");
    if (!counts.is_object()) throw Bad{"\"counts\" must be an object"};
    h.nodes = unsigned_field(counts, "nodes");
    h.tasks = unsigned_field(counts, "tasks");
    return h;
}

// Builds one staged node that still uses the file's ids; a file reference carrying both a hash and
// "lines" also appends a RefCopy to `copies`.
StagedNode read_node_line(const json& line, const transfer::Header& header,
                          std::vector<RefCopy>& copies) {
    StagedNode out;
    vectordb::Node& n = out.node;
    n.id = unsigned_field(line, "id");
    for (const json& t : array_field(line, "topics")) {
        if (!t.is_string()) throw Bad{"every topic must be a text"};
        n.topics.push_back(t.get<std::string>());
    }
    n.context = text_field(line, "text");
    if (line.contains("file_refs")) {
        for (const json& r : array_field(line, "file_refs")) {
            if (!r.is_object()) throw Bad{"every file reference must be an object"};
            vectordb::FileRef ref;
            ref.path = text_field(r, "path");
            // An empty path is refused; missing line bounds are allowed and stay nullopt.
            if (ref.path.empty()) throw Bad{"a file reference has an empty path"};
            ref.line_start = line_number(r, "line_start");
            ref.line_end = line_number(r, "line_end");
            ref.hash = optional_text(r, "hash");
            if (ref.hash && !is_hex_digest(*ref.hash))
                throw Bad{"a file reference's hash must be 64 lower-case hex digits"};
            if (auto lines = r.find("lines"); lines != r.end() && !lines->is_null()) {
                if (!lines->is_string()) throw Bad{"a file reference's \"lines\" must be a text"};
                // "lines" is kept only for a reference with a hash; without one it is checked for
                // type and then dropped.
                if (ref.hash) {
                    // Held to the same bounds as a copy taken here.
                    RangeText kept = range_lines(lines->get_ref<const std::string&>(), std::nullopt,
                                                 std::nullopt);
                    auto said_cut = r.find("lines_cut");
                    // Marked cut when range_lines shortened the text or the file said so; a
                    // non-boolean "lines_cut" is ignored.
                    bool cut = kept.cut || (said_cut != r.end() && said_cut->is_boolean() &&
                                            said_cut->get<bool>());
                    // The copy is stamped with now_ms(), the time of import, not a time read from
                    // the file.
                    copies.push_back({*ref.hash, ref.path, ref.line_start, ref.line_end,
                                      std::move(kept.lines), cut, now_ms()});
                }
            }
            n.file_refs.push_back(std::move(ref));
        }
    }
    n.prev = optional_unsigned(line, "prev");
    n.next = optional_unsigned(line, "next");
    // Linked ids may name nodes later in the file, so their existence is checked in check_links
    // once every node is read.
    if (line.contains("linked"))
        for (const json& id : array_field(line, "linked"))
            n.linked.push_back(unsigned_of(id, "linked"));

    auto vector = line.find("vector");
    // Without a vector the node is staged with an empty embed and has_vector false; "dim" and
    // "space" are not read at all.
    if (vector == line.end() || vector->is_null()) return out;
    if (!vector->is_string()) throw Bad{"\"vector\" must be a base64 text or null"};
    uint64_t dim = unsigned_field(line, "dim");
    if (dim > kMaxDim) throw Bad{"\"dim\" is out of range"};
    // Without a "space" the dim is checked only against kMaxDim, not against any header space.
    out.space = optional_unsigned(line, "space");
    if (out.space) {
        // With two header spaces, space 3 and space 0 are both refused here.
        if (*out.space == 0 || *out.space > header.spaces.size())
            throw Bad{"\"space\" " + std::to_string(*out.space) +
                      " is not one of the header's spaces"};
        const auto& space = header.spaces[*out.space - 1];
        if (space.dim != dim)
            throw Bad{"the vector has " + std::to_string(dim) + " floats but space " +
                      std::to_string(*out.space) + " (" + space.label() + ") has " +
                      std::to_string(space.dim)};
    }
    const auto& text = vector->get_ref<const std::string&>();
    auto bytes = base64::decode(text);
    if (!bytes) throw Bad{"\"vector\" is not valid base64"};
    // Each float takes 4 bytes, so dim 3 needs 12 bytes; a 10-byte vector is reported as holding
    // 2.5 floats.
    if (bytes->size() != dim * 4)
        throw Bad{"the vector holds " + std::to_string(bytes->size() / 4.0) +
                  " floats but \"dim\" says " + std::to_string(dim)};
    n.embed.resize(dim);
    // The bytes are read as little-endian float32, swapped on big-endian hosts; a single NaN or
    // infinity refuses the whole line.
    for (size_t i = 0; i < dim; ++i) {
        uint32_t bits;
        std::memcpy(&bits, bytes->data() + i * 4, 4);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        float f = std::bit_cast<float>(bits);
        if (!std::isfinite(f)) throw Bad{"the vector holds a value that is not a finite number"};
        n.embed[i] = f;
    }
    out.has_vector = true;
    return out;
}

QueueTask read_task_line(const json& line) {
    QueueTask t;
    t.id = unsigned_field(line, "id");
    t.topic = text_field(line, "topic");
    t.description = optional_text(line, "description");
    auto status = parse_task_status(text_field(line, "status"));
    if (!status) throw Bad{"\"status\" must be \"pending\", \"in_progress\" or \"done\""};
    t.status = *status;
    t.created_at = unsigned_field(line, "created_at");
    t.completed_at = optional_unsigned(line, "completed_at");
    return t;
}

// Splits the body into lines and checks each as it completes.
class LineReader {
  public:
    // Keeps references to `limits` and `plan`; both must outlive the reader, and the plan is
    // filled in place as lines arrive.
    LineReader(const ImportLimits& limits, ImportPlan& plan) : limits_(limits), plan_(plan) {}

    // Bytes are counted before splitting, so with gzip the limit applies to the unpacked size;
    // going over it gives 413 with no line to blame.
    std::optional<ImportProblem> feed(std::string_view bytes) {
        total_ += bytes.size();
        if (total_ > limits_.max_bytes)
            return ImportProblem{
                std::nullopt,
                "the export is over the limit of " + std::to_string(limits_.max_bytes) + " bytes",
                413};
        size_t start = 0;
        while (start < bytes.size()) {
            size_t nl = bytes.find('\n', start);
            // The unfinished tail is held for the next piece and its length checked now, so an
            // endless line fails before its end ever arrives.
            if (nl == std::string_view::npos) {
                held_.append(bytes.substr(start));
                if (held_.size() > limits_.max_line_bytes) return too_long();
                break;
            }
            std::string_view line = bytes.substr(start, nl - start);
            start = nl + 1;
            std::optional<ImportProblem> problem;
            // This piece completes a line begun in an earlier piece; the two parts are joined
            // before parsing.
            if (!held_.empty()) {
                held_.append(line);
                if (held_.size() > limits_.max_line_bytes) return too_long();
                problem = take_line(held_);
                held_.clear();
            } else {
                if (line.size() > limits_.max_line_bytes) return too_long();
                problem = take_line(line);
            }
            // The first bad line stops reading; later lines in the piece are not looked at.
            if (problem) return problem;
        }
        return std::nullopt;
    }

    // Must be called once after the last feed: it parses a trailing line, then requires the
    // header, matching counts and resolvable links, in that order.
    std::optional<ImportProblem> finish() {
        if (!held_.empty()) {
            // A last line without its newline is taken as it stands.
            if (auto problem = take_line(held_)) return problem;
            held_.clear();
        }
        if (!header_seen_) return ImportProblem{1, "the file is empty; it holds no export header"};
        // The shortfall is blamed on the line after the last one read, where the first missing
        // line would have been.
        uint64_t next_line = line_ + 1;
        if (plan_.nodes.size() != plan_.header.nodes || plan_.tasks.size() != plan_.header.tasks)
            return ImportProblem{
                next_line,
                "the file ends after " + std::to_string(plan_.nodes.size()) + " nodes and " +
                    std::to_string(plan_.tasks.size()) + " tasks, but its header announces " +
                    std::to_string(plan_.header.nodes) + " and " +
                    std::to_string(plan_.header.tasks) + ": it is truncated or was edited"};
        return check_links();
    }

  private:
    // line_ counts only completed lines, so the line being collected is line_ + 1.
    ImportProblem too_long() const {
        return {line_ + 1,
                "the line is longer than " + std::to_string(limits_.max_line_bytes >> 20) + " MiB"};
    }

    // Every line, blank ones included, advances line_ so reported numbers match the file; one
    // trailing '\r' is dropped so CRLF files read the same.
    std::optional<ImportProblem> take_line(std::string_view line) {
        ++line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
        try {
            json value;
            try {
                value = json::parse(line);
            } catch (const json::parse_error& e) {
                throw Bad{std::string("not valid JSON (") + e.what() + ")"};
            }
            if (!header_seen_) {
                plan_.header = read_header(value);
                header_seen_ = true;
                return std::nullopt;
            }
            if (!value.is_object()) throw Bad{"every line must be a JSON object"};
            std::string type = text_field(value, "type");
            if (type == "node") {
                // Task lines must come last; once any task is staged, a node line is refused.
                if (!plan_.tasks.empty()) throw Bad{"a node line follows the task lines"};
                // Surplus lines are refused as they arrive rather than at finish.
                if (plan_.nodes.size() == plan_.header.nodes)
                    throw Bad{"more node lines than the header announces (" +
                              std::to_string(plan_.header.nodes) + ")"};
                StagedNode node = read_node_line(value, plan_.header, plan_.ref_copies);
                node.line = line_;
                // The new node's position is plan_.nodes.size(), which is where push_back below
                // puts it; on a repeated id the earlier node's line is named and nothing is
                // staged.
                auto [it, fresh] = index_.try_emplace(node.node.id, plan_.nodes.size());
                if (!fresh)
                    throw Bad{"node id " + std::to_string(node.node.id) +
                              " appears twice (first on line " +
                              std::to_string(plan_.nodes[it->second].line) + ")"};
                plan_.nodes.push_back(std::move(node));
            } else if (type == "task") {
                if (plan_.tasks.size() == plan_.header.tasks)
                    throw Bad{"more task lines than the header announces (" +
                              std::to_string(plan_.header.tasks) + ")"};
                plan_.tasks.push_back(read_task_line(value));
            } else {
                throw Bad{"unknown line type \"" + type + "\" (expected \"node\" or \"task\")"};
            }
        } catch (const Bad& bad) {
            return ImportProblem{line_, bad.what};
        } catch (const json::exception& e) {
            // Other json errors, such as a wrong type met inside get, are reported with the same
            // line number.
            return ImportProblem{line_, e.what()};
        }
        return std::nullopt;
    }

    // Every prev, next and linked id names a node of the file.
    std::optional<ImportProblem> check_links() const {
        for (const auto& staged : plan_.nodes) {
            const auto& n = staged.node;
            auto missing = [&](uint64_t id) { return !index_.contains(id); };
            std::optional<uint64_t> bad;
            if (n.prev && missing(*n.prev)) bad = *n.prev;
            if (!bad && n.next && missing(*n.next)) bad = *n.next;
            for (uint64_t id : n.linked)
                if (!bad && missing(id)) bad = id;
            if (bad)
                return ImportProblem{staged.line, "node " + std::to_string(n.id) +
                                                      " links to node " + std::to_string(*bad) +
                                                      ", which is not in the file"};
        }
        return std::nullopt;
    }

    const ImportLimits& limits_;
    ImportPlan& plan_;
    std::string held_;  // the start of a line whose end has not arrived
    uint64_t line_ = 0;
    uint64_t total_ = 0;
    bool header_seen_ = false;
    std::unordered_map<uint64_t, size_t> index_;  // file id -> position in plan_.nodes
};

// Text followed by each topic behind a NUL byte, so "ab" with topic "c" and "a" with topic "bc"
// get different keys; topic order matters.
std::string duplicate_key(const std::string& text, const std::vector<std::string>& topics) {
    std::string key = text;
    for (const auto& t : topics) {
        key += '\0';
        key += t;
    }
    return key;
}

// First matching rule wins and must end at a path boundary: with "/home/x" to "/srv",
// "/home/x/f.c" becomes "/srv/f.c" while "/home/xy" is left unchanged.
std::string rewritten(const std::string& path, const ImportOptions& options) {
    for (const auto& [from, to] : options.rewrite) {
        if (!path.starts_with(from)) continue;
        if (path.size() == from.size() || from.back() == '/' || path[from.size()] == '/')
            return to + path.substr(from.size());
    }
    return path;
}

}  // namespace

std::string ImportProblem::text() const {
    return line ? "line " + std::to_string(*line) + ": " + what : what;
}

// An error from the source is returned as it is; inflate errors and other problems found outside
// any line get status 400 and no line number.
std::expected<ImportPlan, ImportProblem> read_import(const PieceSource& source, bool gzip,
                                                     const ImportLimits& limits) {
    ImportPlan plan;
    LineReader lines(limits, plan);
    std::optional<gzip::Inflater> inflater;
    if (gzip) inflater.emplace(limits.max_gzip_ratio);
    std::string piece, unpacked;
    for (;;) {
        auto more = source(piece);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        std::string_view bytes = piece;
        if (inflater) {
            unpacked.clear();
            if (auto ok = inflater->write(piece, unpacked); !ok)
                return std::unexpected(ImportProblem{std::nullopt, ok.error(), 400});
            bytes = unpacked;
        }
        if (auto problem = lines.feed(bytes)) return std::unexpected(std::move(*problem));
    }
    // The gzip stream is closed before lines.finish, so a truncated compressed body is reported as
    // such rather than as missing lines.
    if (inflater)
        if (auto ok = inflater->finish(); !ok)
            return std::unexpected(ImportProblem{std::nullopt, ok.error(), 400});
    if (auto problem = lines.finish()) return std::unexpected(std::move(*problem));
    return plan;
}

// Two passes: the first gives every file id its graph id, so that forward links can be mapped in
// the second, which rewrites each node and puts it into the graph.
void place_nodes(vectordb::Graph& graph, ImportPlan& plan, const ImportOptions& options,
                 ImportCounts& counts) {
    // Duplicates stand in for the notes they duplicate.
    std::unordered_map<std::string, uint64_t> existing;
    // Only nodes already in the graph are looked up, so two identical nodes within the file are
    // both imported; among equal graph nodes, the first seen keeps the key.
    if (options.skip_duplicates)
        for (const auto& [id, node] : graph.nodes())
            existing.try_emplace(duplicate_key(node.context, node.topics), id);
    std::unordered_map<uint64_t, uint64_t> new_id;  // file id -> id in the graph
    new_id.reserve(plan.nodes.size());
    std::vector<bool> skipped(plan.nodes.size(), false);
    // Ids are handed out in file order and skipped nodes use none: with next_id 10 and three
    // nodes, the second a duplicate, the others get 10 and 11.
    uint64_t next = graph.next_id();
    for (size_t i = 0; i < plan.nodes.size(); ++i) {
        const auto& n = plan.nodes[i].node;
        if (options.skip_duplicates) {
            if (auto it = existing.find(duplicate_key(n.context, n.topics)); it != existing.end()) {
                // The skipped node's file id maps to the existing graph node, so links from
                // imported nodes point there instead.
                new_id[n.id] = it->second;
                skipped[i] = true;
                ++counts.skipped_nodes;
                continue;
            }
        }
        new_id[n.id] = next++;
    }
    std::vector<vectordb::SpaceId> spaces;
    // spaces[k-1] is the graph's id for the header's space k.
    for (const auto& space : plan.header.spaces) spaces.push_back(graph.add_space(space));
    // Each link between two nodes counts once, whichever of them lists it.
    auto map = [&](uint64_t id) { return new_id.at(id); };
    for (size_t i = 0; i < plan.nodes.size(); ++i) {
        if (skipped[i]) continue;
        StagedNode& staged = plan.nodes[i];
        vectordb::Node node = std::move(staged.node);
        uint64_t self = node.id;
        node.id = map(self);
        if (node.prev) node.prev = map(*node.prev);
        if (node.next) {
            node.next = map(*node.next);
            // Each next is counted but prev is not, so a chain step listed on both sides counts
            // once.
            ++counts.links;
        }
        for (auto& id : node.linked) {
            // A linked id is counted only when it is greater than the node's own file id.
            if (id > self) ++counts.links;
            id = map(id);
        }
        for (auto& ref : node.file_refs) ref.path = rewritten(ref.path, options);
        vectordb::SpaceId space = vectordb::kUnknownSpace;
        // A node with no recorded space is put with kUnknownSpace.
        if (staged.space) space = spaces[*staged.space - 1];
        if (!staged.has_vector) ++counts.pending;
        ++counts.nodes;
        // The id is copied first because `node` is moved in the same call, and the order in which
        // arguments are evaluated is unspecified.
        uint64_t key = node.id;
        graph.put(key, std::move(node), space);
    }
}

// The key is the topic, a NUL, then "0" without a description or "1" followed by it, so an absent
// description and an empty one differ. Only `existing` is consulted, so repeated tasks within the
// plan are all added; ids run on from next_id for added tasks only.
std::vector<QueueTask> tasks_to_add(const ImportPlan& plan, const std::vector<QueueTask>& existing,
                                    uint64_t next_id, const ImportOptions& options,
                                    ImportCounts& counts) {
    std::unordered_set<std::string> seen;
    if (options.skip_duplicates)
        for (const auto& t : existing)
            seen.insert(t.topic + '\0' + (t.description ? "1" + *t.description : "0"));
    std::vector<QueueTask> out;
    for (const auto& task : plan.tasks) {
        if (options.skip_duplicates &&
            seen.contains(task.topic + '\0' + (task.description ? "1" + *task.description : "0"))) {
            ++counts.skipped_tasks;
            continue;
        }
        QueueTask t = task;
        t.id = next_id++;
        out.push_back(std::move(t));
        ++counts.tasks;
    }
    return out;
}

// Splits at the first colon, so OLD cannot hold one but NEW can: "a:b:c" gives ("a", "b:c"), and
// an empty NEW is allowed.
Result<std::pair<std::string, std::string>> parse_rewrite(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail("rewrite must be OLD:NEW with a non-empty OLD path prefix, got \"" +
                    std::string(text) + "\"");
    return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace ekke::store
