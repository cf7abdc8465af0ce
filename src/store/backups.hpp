#pragma once
// Backups of one project's directory, kept in projects/<id>/backups/<name>/.
//
// A backup holds every file of the project (graph, spaces record, queue and any other
// file that lives beside them; not hidden or set-aside files) as hard links to the live
// files, plus backup.json. Every save replaces a project file by renaming a new file over
// it, never by writing into it, so a linked file keeps the old bytes and a backup costs
// nothing on disk until the next save. A backup is built in backups/.partial-<name>/ and
// renamed into place: a crash leaves the whole backup or none (start-up removes partials).
//
// A restore runs in phases, so a crash between any two leaves the old state or the new one:
//   stage   the backup's files are linked into <project>/.restore/files/;
//   commit  <project>/.restore/intent.json names the files to install and the live files
//           to remove; once it is on disk the restore is decided;
//   finish  each staged file is renamed over the live one, the others are removed, then
//           .restore/ goes.
// Start-up finishes a restore that has its intent record and discards one that has not.
//
// These functions work on the files alone; ProjectStore serialises them and holds the
// active project's saves out while they link or install its files.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace ekke::store {

struct BackupInfo {
    std::string name;
    uint64_t at_ms = 0;
    std::string reason;  // manual, hourly, clear-all, delete-nodes, import, reembed, restore
    uint64_t bytes = 0;  // bytes of the files only this backup holds (a shared link counts 0)
    uint64_t nodes = 0;
    uint64_t tasks = 0;

    // {"name","at_ms","reason","bytes","nodes","tasks"}.
    nlohmann::ordered_json to_json() const;
};

// Which backups are kept and when they are taken.
struct BackupPolicy {
    // The newest `keep_last` backups are kept ...
    size_t keep_last = 10;
    // ... plus the newest of each of the last `keep_days` days (UTC days, today included) ...
    uint64_t keep_days = 7;
    // ... and then the oldest are removed (never the newest) while the bytes that only
    // backups hold exceed this share of the disk's free space.
    double max_share_of_free = 0.10;
    // A backup is refused (and with it the operation that needed it) when the disk has
    // less free space than this.
    uint64_t min_free_bytes = uint64_t{16} << 20;
    // While a project changes, an "hourly" backup is taken after a save when the newest
    // backup is older than this.
    uint64_t hourly_ms = 3'600'000;
};

// The rule the service runs with.
inline constexpr BackupPolicy kDefaultBackupPolicy{};

// <project>/backups
std::filesystem::path backups_dir(const std::filesystem::path& project);

// True for a name a backup can have: one plain path component, not hidden.
bool is_backup_name(std::string_view name);

// Bytes the file system can still give an unprivileged writer at `path`.
Result<uint64_t> free_bytes(const std::filesystem::path& path);

// Makes a backup of the project directory `project` named after `at_ms` (made unique).
// Refused when less than `min_free_bytes` are free. Nothing is left behind on failure.
Result<BackupInfo> make_backup(const std::filesystem::path& project, std::string_view reason,
                               uint64_t at_ms, uint64_t min_free_bytes);

// The project's backups, newest first; unreadable entries are skipped.
std::vector<BackupInfo> list_backups(const std::filesystem::path& project);

// The backups (newest first, as listed) the count-and-day rule lets go at `now_ms`.
std::vector<std::string> pruned_by_age(const std::vector<BackupInfo>& newest_first,
                                       const BackupPolicy& policy, uint64_t now_ms);

// Applies the whole policy to the project's backups; answers the names removed.
std::vector<std::string> prune_backups(const std::filesystem::path& project,
                                       const BackupPolicy& policy, uint64_t now_ms);

// Bytes of the files that only the project's backups hold (linked nowhere else).
uint64_t bytes_only_in_backups(const std::filesystem::path& project);

// ---- restore, phase by phase -------------------------------------------------------------

struct StagedRestore {
    std::filesystem::path project;
    std::string backup;
    std::vector<std::string> install;  // file names staged in .restore/files/
    std::vector<std::string> remove;   // live files the backup does not have
};

// <project>/.restore/files
std::filesystem::path staged_files_dir(const std::filesystem::path& project);

// Links the backup's files into .restore/files/ (an earlier unfinished stage is discarded
// first; a committed one must be finished before).
Result<StagedRestore> stage_restore(const std::filesystem::path& project, std::string_view backup);
// Writes the intent record durably: from here on the restore is decided.
Status commit_restore(const StagedRestore& staged);
// Installs the staged files as the intent record says and removes .restore/.
Status finish_restore(const std::filesystem::path& project);
// Removes .restore/ of a restore that was never committed.
void discard_restore(const std::filesystem::path& project);

// Start-up work on one project directory: finishes a committed restore, discards an
// uncommitted one and removes partial backups. Answers what went wrong, if anything.
Status recover_project_files(const std::filesystem::path& project);

}  // namespace ekke::store
