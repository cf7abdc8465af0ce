/*
 * Keeps the project list in <root>/projects/manifest.json. load reads the stored bytes and checks
 * UTF-8, then parse decodes the JSON strictly, using a second callback-driven scan to reject
 * repeated keys; save writes to_file_text atomically. Every path helper builds on projects_dir, so
 * each per-project file sits under <root>/projects/<id>. Ids come from generate_id, which joins
 * the hex clock milliseconds with the hex of a process-wide counter; is_safe_project_id is the
 * check that keeps an id to one path component before it becomes a directory name.
 */
#include "store/projects.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>

#include "store/file_load.hpp"
#include "util/files.hpp"
#include "util/json_decode.hpp"
#include "util/json_optional.hpp"
#include "util/utf8.hpp"

namespace ekke::store {
namespace fs = std::filesystem;

namespace {

// Shared by every thread calling generate_id; fetch_add gives each call its own value, so two ids
// made in the same millisecond still differ in their tail.
std::atomic<uint64_t> COUNTER{0};

// Milliseconds are taken at 128 bits so no clock value can overflow the id.
__extension__ typedef unsigned __int128 u128;

// Digits are built lowest first by prepending each nibble's character, so 0x1f gives "f" then
// "1f"; zero is handled up front because the loop would otherwise yield an empty string.
std::string to_hex(u128 value) {
    if (value == 0) return "0";
    std::string out;
    while (value != 0) {
        out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
        value >>= 4;
    }
    return out;
}

u128 now_ms_wide() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count, which is clamped to 0 instead of being
    // cast to a huge unsigned value.
    if (since.count() < 0) return 0;
    return static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Rejects objects that repeat a key anywhere, as the manifest format forbids it.
bool has_duplicate_keys(std::string_view text) {
    bool duplicate = false;
    // One set of seen keys per open object, so the same key in sibling or nested objects is not a
    // repeat; only a key seen twice within one object is.
    std::vector<std::set<std::string>> stack;
    nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event,
                                               nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start)
            stack.emplace_back();
        else if (event == E::object_end)
            stack.pop_back();
        else if (event == E::key && !stack.empty() &&
                 !stack.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        // Returning true keeps every value, so the scan walks the whole text.
        return true;
    };
    try {
        auto scanned = nlohmann::json::parse(text, cb);
        (void)scanned;
    } catch (const nlohmann::json::exception&) {
        return false;  // reported by the real parse
    }
    return duplicate;
}

}  // namespace

// An empty root joins to the relative "projects".
fs::path projects_dir(const fs::path& root) {
    return root / "projects";
}

fs::path project_dir(std::string_view id, const fs::path& root) {
    return projects_dir(root) / fs::path(id);
}

nlohmann::ordered_json ProjectMeta::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["name"] = name;
    j["created_at"] = created_at;
    return j;
}

std::string ProjectsManifest::to_file_text() const {
    nlohmann::ordered_json j;
    j["projects"] = nlohmann::ordered_json::array();
    for (const auto& p : projects) j["projects"].push_back(p.to_json());
    j["active_id"] = or_null<nlohmann::ordered_json>(active_id);
    return j.dump(2);
}

Result<ProjectsManifest> ProjectsManifest::parse(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    // The duplicate scan runs only after the plain parse succeeded, so syntax errors carry the
    // parser's own message and this check sees only well-formed text.
    if (has_duplicate_keys(text)) return fail("duplicate key in manifest");
    return jd::decode([&] {
        ProjectsManifest m;
        const auto& obj = jd::object(doc, "ProjectsManifest");
        const auto& list = jd::required(obj, "projects");
        // A "projects" value that is not an array is reported through jd::invalid_type with "a
        // sequence" as the expected kind.
        if (!list.is_array()) jd::invalid_type(list, "a sequence");
        for (const auto& item : list) {
            // The returned object is discarded; the call is made only for its check on the item.
            jd::object(item, "ProjectMeta");
            m.projects.push_back({jd::string_field(item, "id"), jd::string_field(item, "name"),
                                  jd::u64_field(item, "created_at")});
        }
        // active_id is not checked against the ids in projects, so it may name a project that find
        // does not return.
        m.active_id = jd::opt_string(obj, "active_id");
        return m;
    });
}

Result<ProjectsManifest> ProjectsManifest::load(const fs::path& root) {
    fs::path path = projects_dir(root) / "manifest.json";
    auto raw = read_stored(path);
    // A missing manifest is a fresh start: no projects and no active project.
    if (raw.outcome == LoadOutcome::Absent) return ProjectsManifest{};
    if (raw.outcome == LoadOutcome::Unreadable)
        return fail(path_text(path) + " could not be read: " + raw.error);
    // UTF-8 is checked before parsing so invalid bytes get their own message; that message and any
    // parse failure are then prefixed with the path.
    Result<ProjectsManifest> parsed =
        utf8::is_valid(raw.value) ? parse(raw.value) : fail("stream did not contain valid UTF-8");
    if (!parsed) return fail(path_text(path) + " could not be decoded: " + parsed.error());
    return parsed;
}

Status ProjectsManifest::save(const fs::path& root) const {
    return files::write_file_atomic(projects_dir(root) / "manifest.json", to_file_text());
}

fs::path ProjectsManifest::db_path(std::string_view id, const fs::path& root) {
    return project_dir(id, root) / "vectordb.bin";
}

fs::path ProjectsManifest::spaces_path(std::string_view id, const fs::path& root) {
    // Derived from db_path so the spaces file always sits in the same directory as the graph file.
    return spaces_beside(db_path(id, root));
}

fs::path ProjectsManifest::spaces_beside(const fs::path& db_path) {
    return db_path.parent_path() / "vectordb.spaces";
}

fs::path ProjectsManifest::queue_path(std::string_view id, const fs::path& root) {
    return project_dir(id, root) / "queue.json";
}

const ProjectMeta* ProjectsManifest::find(std::string_view id) const {
    // Linear scan returning the first match, so with repeated ids only the earliest entry is
    // found; the pointer is into projects and goes stale when that vector changes.
    for (const auto& p : projects)
        if (p.id == id) return &p;
    return nullptr;
}

bool is_safe_project_id(std::string_view id) {
    // The empty id and the two dot names are refused because, joined under projects_dir, they
    // would resolve to that directory or its parent.
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

std::string generate_id() {
    u128 ms = now_ms_wide();
    uint64_t n = COUNTER.fetch_add(1);
    // No separator: with milliseconds 0x19af232b200 and counter 0 the id is "19af232b200" + "0" =
    // "19af232b2000".
    return to_hex(ms) + to_hex(n);
}

uint64_t now_ms() {
    return static_cast<uint64_t>(now_ms_wide());
}

std::string path_text(const fs::path& path) {
    return utf8::lossy(path.native());
}

}  // namespace ekke::store
