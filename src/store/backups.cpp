#include "store/backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "store/projects.hpp"
#include "store/task_queue.hpp"
#include "util/files.hpp"
#include "util/json_decode.hpp"
#include "util/utf8.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "backup.json";
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr std::string_view kRestoreDir = ".restore";
constexpr std::string_view kIntentName = "intent.json";
constexpr uint64_t kDayMs = 86'400'000;

// One plain, visible path component in UTF-8 (names go into JSON).
bool is_plain_name(std::string_view name) {
    return is_safe_project_id(name) && name.front() != '.' && utf8::is_valid(name);
}

// "<file>.unreadable-<ms>" or "<file>.corrupt-<ms>": the bytes of an undecodable file kept
// for a person to look at, not part of the project's state.
bool is_set_aside_name(std::string_view name) {
    size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == name.size()) return false;
    if (name.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    std::string_view head = name.substr(0, dash);
    return head.ends_with(".unreadable") || head.ends_with(".corrupt");
}

// The regular files directly in `dir` that make up a project's state, sorted.
std::vector<std::string> state_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!is_plain_name(name) || is_set_aside_name(name)) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Status fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(files::os_error(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(files::os_error(err));
    return {};
}

// "2026-12-13T19-43-38.123Z": sortable, and a valid file name everywhere.
std::string name_for(uint64_t at_ms) {
    std::time_t secs = static_cast<std::time_t>(at_ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03uZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<unsigned>(at_ms % 1000));
    return buf;
}

// The entry count in a graph file's header (every layout puts it right after the magic,
// or first when there is none).
uint64_t graph_entries(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char head[16];
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n < 8) return 0;
    std::string_view magic(head, 8);
    size_t at = magic == vectordb::kMagicCurrent || magic == vectordb::kMagicV1 ? 8 : 0;
    if (static_cast<size_t>(n) < at + 8) return 0;
    uint64_t count = 0;
    for (int i = 7; i >= 0; --i) count = (count << 8) | static_cast<unsigned char>(head[at + i]);
    return count;
}

uint64_t queue_tasks(const fs::path& file) {
    auto text = files::read_file(file);
    if (!text) return 0;
    auto queue = decode_queue_file(*text);
    return queue ? queue->tasks.size() : 0;
}

// Bytes of the files in `dir` linked nowhere else.
uint64_t unshared_bytes(const fs::path& dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
            total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

Result<BackupInfo> read_record(const fs::path& dir) {
    auto text = files::read_file(dir / kRecordName);
    if (!text) return fail(text.error());
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return fail("backup record is not JSON");
    return jd::decode([&] {
        const auto& obj = jd::object(doc, "Backup");
        BackupInfo info;
        info.name = dir.filename().string();
        info.at_ms = jd::u64_field(obj, "at_ms");
        info.reason = jd::string_field(obj, "reason");
        info.nodes = jd::u64_field(obj, "nodes");
        info.tasks = jd::u64_field(obj, "tasks");
        return info;
    });
}

// Removes a backup so that a crash part-way never leaves a backup with files missing:
// it is renamed to a partial first (start-up removes partials).
void remove_backup(const fs::path& project, const std::string& name) {
    fs::path dir = backups_dir(project);
    fs::path gone = dir / (std::string(kPartialPrefix) + name);
    std::error_code ec;
    fs::remove_all(gone, ec);
    if (::rename((dir / name).c_str(), gone.c_str()) != 0) return;
    fs::remove_all(gone, ec);
}

fs::path restore_dir(const fs::path& project) {
    return project / kRestoreDir;
}

}  // namespace

nlohmann::ordered_json BackupInfo::to_json() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["at_ms"] = at_ms;
    j["reason"] = reason;
    j["bytes"] = bytes;
    j["nodes"] = nodes;
    j["tasks"] = tasks;
    return j;
}

fs::path backups_dir(const fs::path& project) {
    return project / "backups";
}

bool is_backup_name(std::string_view name) {
    return is_plain_name(name);
}

Result<uint64_t> free_bytes(const fs::path& path) {
    struct statvfs vfs{};
    if (::statvfs(path.c_str(), &vfs) != 0) return fail(files::os_error(errno));
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

Result<BackupInfo> make_backup(const fs::path& project, std::string_view reason, uint64_t at_ms,
                               uint64_t min_free_bytes) {
    if (auto made = files::create_dirs(backups_dir(project)); !made) return fail(made.error());
    auto free = free_bytes(project);
    if (!free) return fail("could not read the free disk space: " + free.error());
    if (*free < min_free_bytes)
        return fail("the disk has " + std::to_string(*free) + " bytes free, " +
                    std::to_string(min_free_bytes) + " are needed");

    const fs::path dir = backups_dir(project);
    std::string name = name_for(at_ms);
    for (int n = 2; !files::is_absent(dir / name) && n < 1000; ++n)
        name = name_for(at_ms) + "-" + std::to_string(n);
    if (!files::is_absent(dir / name)) return fail("no free backup name");

    const fs::path partial = dir / (std::string(kPartialPrefix) + name);
    std::error_code ec;
    fs::remove_all(partial, ec);
    auto abandon = [&](const std::string& why) -> Result<BackupInfo> {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        return fail(why);
    };
    if (!fs::create_directory(partial, ec)) return abandon("could not make " + path_text(partial));

    std::vector<std::string> names = state_files(project);
    for (const auto& file : names)
        if (::link((project / file).c_str(), (partial / file).c_str()) != 0)
            return abandon("could not link " + path_text(project / file) + ": " +
                           files::os_error(errno));

    BackupInfo info;
    info.name = name;
    info.at_ms = at_ms;
    info.reason = std::string(reason);
    info.nodes = graph_entries(partial / ProjectsManifest::db_path("p").filename());
    info.tasks = queue_tasks(partial / ProjectsManifest::queue_path("p").filename());
    nlohmann::ordered_json record;
    record["at_ms"] = info.at_ms;
    record["reason"] = info.reason;
    record["nodes"] = info.nodes;
    record["tasks"] = info.tasks;
    record["files"] = names;
    if (auto written = files::write_file_atomic(partial / kRecordName, record.dump(2)); !written)
        return abandon("could not write the backup record: " + written.error());
    if (::rename(partial.c_str(), (dir / name).c_str()) != 0)
        return abandon("could not name the backup: " + files::os_error(errno));
    (void)fsync_dir(dir);
    info.bytes = unshared_bytes(dir / name);
    return info;
}

std::vector<BackupInfo> list_backups(const fs::path& project) {
    std::vector<BackupInfo> out;
    std::error_code ec;
    for (fs::directory_iterator it(backups_dir(project), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (!is_backup_name(name) || !it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        auto info = read_record(it->path());
        if (!info) continue;
        info->bytes = unshared_bytes(it->path());
        out.push_back(std::move(*info));
    }
    std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
        return std::tie(a.at_ms, a.name) > std::tie(b.at_ms, b.name);
    });
    return out;
}

std::vector<std::string> pruned_by_age(const std::vector<BackupInfo>& newest_first,
                                       const BackupPolicy& policy, uint64_t now_ms) {
    const uint64_t today = now_ms / kDayMs;
    std::set<uint64_t> days_kept;
    std::vector<std::string> out;
    for (size_t i = 0; i < newest_first.size(); ++i) {
        const BackupInfo& b = newest_first[i];
        uint64_t day = std::min(b.at_ms / kDayMs, today);
        bool recent_day = today - day < policy.keep_days;
        bool newest_of_day = recent_day && days_kept.insert(day).second;
        if (i < policy.keep_last || newest_of_day) continue;
        out.push_back(b.name);
    }
    return out;
}

uint64_t bytes_only_in_backups(const fs::path& project) {
    struct Seen {
        uint64_t size = 0, links = 0, found = 0;
    };
    std::map<std::pair<dev_t, ino_t>, Seen> inodes;
    std::error_code ec;
    for (fs::directory_iterator it(backups_dir(project), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code inner_ec;
        for (fs::directory_iterator f(it->path(), inner_ec), fend; !inner_ec && f != fend;
             f.increment(inner_ec)) {
            struct stat st{};
            if (::lstat(f->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            Seen& s = inodes[{st.st_dev, st.st_ino}];
            s.size = static_cast<uint64_t>(st.st_size);
            s.links = st.st_nlink;
            s.found += 1;
        }
    }
    uint64_t total = 0;
    for (const auto& [key, s] : inodes)
        if (s.found >= s.links) total += s.size;
    return total;
}

std::vector<std::string> prune_backups(const fs::path& project, const BackupPolicy& policy,
                                       uint64_t now_ms) {
    std::vector<std::string> removed = pruned_by_age(list_backups(project), policy, now_ms);
    for (const auto& name : removed) remove_backup(project, name);
    // The disk share: each pass removes the oldest; bounded by the backups there are.
    auto left = list_backups(project);
    for (size_t pass = 0; left.size() > 1 && pass < 10'000; ++pass) {
        auto free = free_bytes(project);
        if (!free) break;
        double only = static_cast<double>(bytes_only_in_backups(project));
        if (only <= policy.max_share_of_free * static_cast<double>(*free)) break;
        remove_backup(project, left.back().name);
        removed.push_back(left.back().name);
        left.pop_back();
    }
    return removed;
}

// ---- restore --------------------------------------------------------------------------------

fs::path staged_files_dir(const fs::path& project) {
    return restore_dir(project) / "files";
}

void discard_restore(const fs::path& project) {
    std::error_code ec;
    fs::remove_all(restore_dir(project), ec);
}

Result<StagedRestore> stage_restore(const fs::path& project, std::string_view backup) {
    if (!files::is_absent(restore_dir(project) / kIntentName))
        return fail("an earlier restore of this project is not finished");
    discard_restore(project);
    if (!is_backup_name(backup)) return fail("no backup named " + std::string(backup));
    const fs::path source = backups_dir(project) / fs::path(backup);
    auto record = read_record(source);
    if (!record) return fail("no backup named " + std::string(backup));

    StagedRestore staged{project, std::string(backup), {}, {}};
    for (auto& name : state_files(source))
        if (name != kRecordName) staged.install.push_back(std::move(name));
    const fs::path files_dir = staged_files_dir(project);
    if (auto made = files::create_dirs(files_dir); !made) return fail(made.error());
    for (const auto& name : staged.install) {
        if (::link((source / name).c_str(), (files_dir / name).c_str()) != 0) {
            std::string why = "could not stage " + name + ": " + files::os_error(errno);
            discard_restore(project);
            return fail(why);
        }
    }
    for (auto& name : state_files(project))
        if (!std::binary_search(staged.install.begin(), staged.install.end(), name))
            staged.remove.push_back(std::move(name));
    return staged;
}

Status commit_restore(const StagedRestore& staged) {
    // The staged links must be on disk before the record that refers to them.
    if (auto synced = fsync_dir(staged_files_dir(staged.project)); !synced) return synced;
    nlohmann::ordered_json intent;
    intent["backup"] = staged.backup;
    intent["install"] = staged.install;
    intent["remove"] = staged.remove;
    return files::write_file_atomic(restore_dir(staged.project) / kIntentName, intent.dump(2));
}

Status finish_restore(const fs::path& project) {
    const fs::path intent_path = restore_dir(project) / kIntentName;
    if (files::is_absent(intent_path)) return {};
    auto text = files::read_file(intent_path);
    if (!text) return fail(text.error());
    nlohmann::json intent = nlohmann::json::parse(*text, nullptr, false);
    auto names = [&](const char* key) {
        std::vector<std::string> out;
        if (intent.is_object() && intent.contains(key) && intent[key].is_array())
            for (const auto& n : intent[key])
                if (n.is_string() && is_plain_name(n.get<std::string>()))
                    out.push_back(n.get<std::string>());
        return out;
    };
    if (!intent.is_object()) return fail(path_text(intent_path) + " could not be decoded");
    const fs::path files_dir = staged_files_dir(project);
    // Each step can run again after a crash: a staged file already moved is simply absent.
    for (const auto& name : names("install")) {
        fs::path staged = files_dir / name;
        if (files::is_absent(staged)) continue;
        if (::rename(staged.c_str(), (project / name).c_str()) != 0)
            return fail("could not install " + name + ": " + files::os_error(errno));
    }
    for (const auto& name : names("remove"))
        if (::unlink((project / name).c_str()) != 0 && errno != ENOENT)
            return fail("could not remove " + name + ": " + files::os_error(errno));
    if (auto synced = fsync_dir(project); !synced) return synced;
    if (::unlink(intent_path.c_str()) != 0 && errno != ENOENT)
        return fail("could not remove " + path_text(intent_path) + ": " + files::os_error(errno));
    discard_restore(project);
    return {};
}

Status recover_project_files(const fs::path& project) {
    Status out;
    if (!files::is_absent(restore_dir(project))) {
        if (files::is_absent(restore_dir(project) / kIntentName))
            discard_restore(project);
        else
            out = finish_restore(project);
    }
    std::error_code ec;
    for (fs::directory_iterator it(backups_dir(project), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->path().filename().string().starts_with(kPartialPrefix)) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
    return out;
}

}  // namespace ekke::store
