#pragma once
// Deleted projects, kept for a while in projects/.trash/<id>-<at_ms>/ with everything their
// folder held (backups too), so one click cannot destroy a memory for good.
//
// A project leaves in three steps, each safe to be killed after:
//   1. its folder gets a record (trash.json: name, creation time, deletion time);
//   2. the manifest without it is saved;
//   3. the folder is renamed into the trash (one rename on the same file system).
// A kill before 2 leaves it listed with its folder (the record is ignored for a listed
// project); a kill between 2 and 3 leaves an unlisted folder carrying a record, which the
// next start-up moves into the trash. Restoring renames the folder back, lists it, and only
// then drops the record.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/projects.hpp"
#include "util/result.hpp"

namespace ekke::store {

// How long a deleted project is kept before it is purged.
inline constexpr uint64_t kTrashKeepMs = 7ull * 24 * 60 * 60 * 1000;

// What a deleted project's folder records about it (its id is the folder's name).
struct TrashRecord {
    std::string name;
    uint64_t created_at = 0;
    uint64_t deleted_at_ms = 0;
};

// One project in the trash.
struct TrashEntry {
    std::string name;  // the folder's name in the trash, "<id>-<deleted_at_ms>"
    std::string id;
    std::string project_name;  // the id when the folder holds no readable record
    uint64_t created_at = 0;
    uint64_t deleted_at_ms = 0;
    uint64_t expires_at_ms = 0;
    uint64_t bytes = 0;  // sizes of its files; a file hard-linked several times counts once

    // {"name","id","project_name","deleted_at_ms","expires_at_ms","bytes"}.
    nlohmann::ordered_json to_json() const;
};

// <root>/projects/.trash
std::filesystem::path trash_dir(const std::filesystem::path& root = {});
// "<id>-<at_ms>"
std::string trash_name(std::string_view id, uint64_t at_ms);
// The id and deletion time a trash folder's name holds; none for any other name, and for
// one that is not a single safe path component.
std::optional<std::pair<std::string, uint64_t>> parse_trash_name(std::string_view name);

// The record file inside a project folder on its way to (or in) the trash.
std::filesystem::path trash_record_path(const std::filesystem::path& folder);
Status write_trash_record(const std::filesystem::path& folder, const TrashRecord& record);
std::optional<TrashRecord> read_trash_record(const std::filesystem::path& folder);

// The first free "<id>-<t>" in the trash with t >= at_ms (two deletions of one id within
// the same millisecond must not collide); answers t.
uint64_t free_trash_time(const std::filesystem::path& root, std::string_view id, uint64_t at_ms);

// Renames projects/<id> to projects/.trash/<id>-<at_ms>, making the trash folder first.
Status move_to_trash(const std::filesystem::path& root, std::string_view id, uint64_t at_ms);

// The folder of the trash entry `name`, when `name` is a well-formed entry name and a real
// directory (not a symbolic link) of that name is in the trash.
std::optional<std::filesystem::path> trash_entry_dir(const std::filesystem::path& root,
                                                     std::string_view name);

// Every entry of the trash, newest first; `keep_ms` gives their expiry times.
std::vector<TrashEntry> list_trash(const std::filesystem::path& root, uint64_t keep_ms);

// Removes the entries deleted at or before `now_ms - keep_ms`; answers how many. Other
// names in the trash are left alone.
size_t purge_trash(const std::filesystem::path& root, uint64_t keep_ms, uint64_t now_ms,
                   std::ostream& err);

// Finishes the deletions a kill interrupted: every project folder the manifest does not
// list that carries a record is moved into the trash. Answers how many were moved.
size_t finish_interrupted_deletions(const std::filesystem::path& root,
                                    const ProjectsManifest& manifest, std::ostream& err);

}  // namespace ekke::store
