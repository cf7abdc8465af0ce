/*
 * Keeps deleted projects in a trash folder under the projects folder, each named "<id>-<deletion
 * ms>", with an optional trash.json record inside. A project is moved in by renaming its folder to
 * a name from free_trash_time, so same-millisecond deletions get distinct names. Listing, purging
 * and the start-up recovery each scan a directory and act only on entries whose names parse and
 * that are real directories, not symbolic links. The listing falls back to the id and deletion
 * time when a record is missing, and purging removes entries whose name time is at or before now
 * minus the keep time.
 */
#include "store/trash.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "util/decimal.hpp"
#include "util/files.hpp"
#include "util/json_decode.hpp"

namespace ekke::store {
namespace fs = std::filesystem;

namespace {

// The record's file name inside a project folder; read_trash_record refuses anything larger than
// kMaxRecordBytes.
constexpr const char* kRecordFile = "trash.json";
// A record is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRecordBytes = 64 * 1024;

std::string os_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// symlink_status does not follow links, so a link to a directory answers false. Any error leaves a
// type other than directory, which also answers false.
bool is_real_directory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Sizes of the files under `dir`, each inode counted once; symbolic links are not followed.
uint64_t bytes_under(const fs::path& dir) {
    // lstat skips symbolic links and everything but regular files. The (device, inode) set counts
    // a hard-linked file once. The walk stops at the first iteration error and answers what it has
    // summed so far.
    uint64_t total = 0;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
        total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

}  // namespace

// created_at is not written here.
nlohmann::ordered_json TrashEntry::to_json() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["id"] = id;
    j["project_name"] = project_name;
    j["deleted_at_ms"] = deleted_at_ms;
    j["expires_at_ms"] = expires_at_ms;
    j["bytes"] = bytes;
    return j;
}

fs::path trash_dir(const fs::path& root) {
    return projects_dir(root) / ".trash";
}

// For example, id "p1" and at_ms 42 give "p1-42".
std::string trash_name(std::string_view id, uint64_t at_ms) {
    return std::string(id) + "-" + std::to_string(at_ms);
}

// Splits at the last dash, so an id may hold dashes: "my-proj-42" gives ("my-proj", 42). Both the
// whole name and the id part must pass is_safe_project_id, and the time part must be all digits
// within uint64 range, so "p1-" is refused.
std::optional<std::pair<std::string, uint64_t>> parse_trash_name(std::string_view name) {
    if (!is_safe_project_id(name)) return std::nullopt;
    size_t dash = name.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view id = name.substr(0, dash);
    auto at = parse_u64(name.substr(dash + 1));
    if (!at || !is_safe_project_id(id)) return std::nullopt;
    return std::pair{std::string(id), *at};
}

fs::path trash_record_path(const fs::path& folder) {
    return folder / kRecordFile;
}

Status write_trash_record(const fs::path& folder, const TrashRecord& record) {
    nlohmann::ordered_json j;
    j["name"] = record.name;
    j["created_at"] = record.created_at;
    j["deleted_at_ms"] = record.deleted_at_ms;
    // The record is written with write_file_atomic, so a kill mid-write leaves either the old file
    // or the whole new one.
    return files::write_file_atomic(trash_record_path(folder), j.dump(2));
}

// Each failure gives none: an absent, non-regular or oversized file, malformed JSON, or a document
// that jd::decode does not accept as a TrashRecord. Callers treat none as "no record".
std::optional<TrashRecord> read_trash_record(const fs::path& folder) {
    auto text = files::read_regular_file(trash_record_path(folder), kMaxRecordBytes);
    if (!text) return std::nullopt;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    auto record = jd::decode([&] {
        jd::object(doc, "TrashRecord");
        return TrashRecord{jd::string_field(doc, "name"), jd::u64_field(doc, "created_at"),
                           jd::u64_field(doc, "deleted_at_ms")};
    });
    if (!record) return std::nullopt;
    return *record;
}

// Probes at_ms, at_ms + 1 and so on, and answers the first time whose name is absent. For example,
// with "p1-5" taken and "p1-6" free, at_ms 5 gives 6. After 1000 probes, or on reaching the uint64
// maximum, it answers the time it reached.
uint64_t free_trash_time(const fs::path& root, std::string_view id, uint64_t at_ms) {
    const fs::path dir = trash_dir(root);
    // Bounded: a thousand taken names in a row cannot come from deletions.
    for (int i = 0; i < 1000 && at_ms < std::numeric_limits<uint64_t>::max(); ++i, ++at_ms)
        if (files::is_absent(dir / trash_name(id, at_ms))) break;
    return at_ms;
}

Status move_to_trash(const fs::path& root, std::string_view id, uint64_t at_ms) {
    // The trash folder is created on demand before the rename, which needs its parent to exist.
    if (auto made = files::create_dirs(trash_dir(root)); !made) return made;
    std::error_code ec;
    fs::rename(project_dir(id, root), trash_dir(root) / trash_name(id, at_ms), ec);
    if (ec) return fail(os_text(ec));
    return {};
}

std::optional<fs::path> trash_entry_dir(const fs::path& root, std::string_view name) {
    // The name must parse first, so a name that is not a single safe component is refused before
    // it is joined onto the trash path.
    if (!parse_trash_name(name)) return std::nullopt;
    fs::path dir = trash_dir(root) / fs::path(name);
    if (!is_real_directory(dir)) return std::nullopt;
    return dir;
}

// Names that do not parse and entries that are not real directories are skipped without a message.
std::vector<TrashEntry> list_trash(const fs::path& root, uint64_t keep_ms) {
    std::vector<TrashEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it(trash_dir(root), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto parsed = parse_trash_name(name);
        if (!parsed || !is_real_directory(it->path())) continue;
        TrashEntry entry;
        entry.name = name;
        entry.id = parsed->first;
        entry.deleted_at_ms = parsed->second;
        auto record = read_trash_record(it->path());
        entry.project_name = record ? record->name : entry.id;
        entry.created_at = record ? record->created_at : entry.deleted_at_ms;
        // The expiry saturates instead of wrapping: a deletion time within keep_ms of the uint64
        // maximum gets the maximum.
        entry.expires_at_ms = entry.deleted_at_ms > std::numeric_limits<uint64_t>::max() - keep_ms
                                  ? std::numeric_limits<uint64_t>::max()
                                  : entry.deleted_at_ms + keep_ms;
        // The size is measured anew on every listing by walking the whole folder.
        entry.bytes = bytes_under(it->path());
        out.push_back(std::move(entry));
    }
    // Newest deletion first; equal times are ordered by name, so the order does not depend on
    // directory iteration.
    std::sort(out.begin(), out.end(), [](const TrashEntry& a, const TrashEntry& b) {
        if (a.deleted_at_ms != b.deleted_at_ms) return a.deleted_at_ms > b.deleted_at_ms;
        return a.name < b.name;
    });
    return out;
}

size_t purge_trash(const fs::path& root, uint64_t keep_ms, uint64_t now_ms, std::ostream& err) {
    // Guards the subtraction: with now_ms below keep_ms nothing can be old enough, and cutoff
    // would wrap. With now 10000 and keep 3000 the cutoff is 7000, so an entry at 7000 goes and
    // one at 7001 stays.
    if (now_ms < keep_ms) return 0;
    const uint64_t cutoff = now_ms - keep_ms;
    size_t removed = 0;
    // Paths are collected first and removed afterwards, so the directory is not changed while it
    // is being iterated.
    std::vector<fs::path> expired;
    std::error_code ec;
    for (fs::directory_iterator it(trash_dir(root), ec), end; !ec && it != end; it.increment(ec)) {
        auto parsed = parse_trash_name(it->path().filename().string());
        if (parsed && parsed->second <= cutoff && is_real_directory(it->path()))
            expired.push_back(it->path());
    }
    for (const auto& path : expired) {
        std::error_code rm;
        fs::remove_all(path, rm);
        // A failed removal is reported to `err` and not counted; the remaining entries are still
        // tried.
        if (rm)
            err << "Could not purge " << path_text(path) << " from the trash: " << os_text(rm)
                << std::endl;
        else
            ++removed;
    }
    return removed;
}

size_t finish_interrupted_deletions(const fs::path& root, const ProjectsManifest& manifest,
                                    std::ostream& err) {
    std::vector<std::pair<std::string, uint64_t>> pending;
    std::error_code ec;
    for (fs::directory_iterator it(projects_dir(root), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string id = it->path().filename().string();
        // The trash folder itself, unsafe names, ids the manifest lists and anything that is not a
        // real directory are skipped. Only an unlisted folder with a readable record counts as an
        // interrupted deletion.
        if (it->path() == trash_dir(root) || !is_safe_project_id(id) || manifest.find(id) ||
            !is_real_directory(it->path()))
            continue;
        if (auto record = read_trash_record(it->path()))
            pending.emplace_back(id, record->deleted_at_ms);
    }
    size_t moved = 0;
    for (const auto& [id, at] : pending) {
        // The trash time comes from the record's deletion time, moved forward by free_trash_time
        // if that name is taken.
        if (auto done = move_to_trash(root, id, free_trash_time(root, id, at)); !done)
            err << "Could not move deleted project " << id << " to the trash: " << done.error()
                << std::endl;
        else
            ++moved;
    }
    return moved;
}

}  // namespace ekke::store
