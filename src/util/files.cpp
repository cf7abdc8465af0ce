/*
 * Wraps POSIX file calls in Status and Result answers whose error texts carry the system message
 * and number. Reads go through an owning descriptor class and can be bounded by a byte limit,
 * checked both against fstat and while reading. Writes go to a uniquely named temporary file in
 * the target's directory, which is synced and then renamed over the target, so readers see either
 * the old file or the whole new one. is_temp_file_name and remove_stale_temp_files recognise and
 * clear the temporaries such a write can leave behind.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace ekke::files {
namespace fs = std::filesystem;

std::string os_error(int err) {
    return std::error_code(err, std::generic_category()).message() + " (os error " +
           std::to_string(err) + ")";
}

namespace {

std::string too_large(size_t limit) {
    return "file is larger than the limit of " + std::to_string(limit) + " bytes";
}

// Owns one descriptor and closes it on destruction. release hands the descriptor out without
// closing it. The move constructor lets Result<Fd> carry one out of a function; copying and
// assignment are not allowed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Makes temporary names unique among writes in one process; the process id in the name separates
// processes.
std::atomic<unsigned long> temp_counter{0};

}  // namespace

// write may take fewer bytes than offered, so it loops until all are written. EINTR retries the
// call.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {

// Reads from an open descriptor until end of file or until more than `limit` bytes came.
Result<std::string> read_to_end(int fd, size_t size_hint, size_t limit) {
    std::string out;
    if (size_hint > 0) out.reserve(std::min(size_hint, limit));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > limit) return fail(too_large(limit));
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    struct stat st{};
    // If fstat fails, `st` stays zeroed, so the file is not taken for a directory and the size
    // hint is 0.
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    return read_to_end(fd.get(), st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, SIZE_MAX);
}

namespace {

// Opens a regular file of at most `max_bytes` for reading; its size goes to `size`.
Result<Fd> open_regular(const fs::path& path, size_t max_bytes, size_t& size) {
    // O_NONBLOCK: opening a FIFO or a device must not wait for a writer or a peer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return fail(os_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(too_large(max_bytes));
    size = static_cast<size_t>(st.st_size);
    return fd;
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path, size_t max_bytes) {
    size_t size = 0;
    auto fd = open_regular(path, max_bytes, size);
    if (!fd) return fail(fd.error());
    // The limit is enforced again while reading, since the file can grow after fstat.
    return read_to_end(fd->get(), size, max_bytes);
}

Status read_regular_file_pieces(const fs::path& path, size_t max_bytes,
                                const std::function<void(std::string_view)>& sink,
                                size_t piece_bytes) {
    size_t size = 0;
    auto fd = open_regular(path, max_bytes, size);
    if (!fd) return fail(fd.error());
    // A piece_bytes of 0 becomes 1. Pieces already passed to `sink` stay delivered if the limit or
    // a read error ends the loop.
    std::vector<char> buf(std::max<size_t>(piece_bytes, 1));
    size_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return {};
        total += static_cast<size_t>(n);
        if (total > max_bytes) return fail(too_large(max_bytes));
        sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    return write_file_atomic_with(path, mode, [&](int fd) { return write_all(fd, bytes); });
}

// The temporary file is ".<name>.tmp-<pid>-<n>" in the target's directory, so the rename stays on
// one file system: "a/b.json" becomes "a/.b.json.tmp-123-0". O_EXCL refuses an existing temporary
// instead of reusing it. Every failure after the open unlinks the temporary.
Status write_file_atomic_with(const fs::path& path, unsigned mode,
                              const std::function<Status(int fd)>& write_body) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%lu", static_cast<long>(::getpid()),
                  temp_counter.fetch_add(1));
    fs::path tmp = dir / ("." + path.filename().native());
    tmp += suffix;
    // Keep the mode of an existing file (e.g. 0600 on secrets); new files get `mode`.
    struct stat st{};
    mode_t file_mode = static_cast<mode_t>(mode);
    bool existed = ::stat(path.c_str(), &st) == 0;
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode));
    if (fd.get() < 0) return fail(os_error(errno));
    auto cleanup = [&](std::string err) {
        ::unlink(tmp.c_str());
        return fail(std::move(err));
    };
    // An existing file keeps its permissions, narrowed to `mode` (so secrets stay private).
    if (existed) ::fchmod(fd.get(), st.st_mode & 07777 & file_mode);
    if (auto w = write_body(fd.get()); !w) return cleanup(w.error());
    // Syncing before the rename means the target name never points at data that is not yet on
    // disk.
    if (::fsync(fd.get()) != 0) return cleanup(os_error(errno));
    // release keeps the Fd destructor from closing the descriptor a second time, and lets a close
    // error be reported.
    if (::close(fd.release()) != 0) return cleanup(os_error(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(os_error(errno));
    // Make the rename itself durable.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

// Matches names such as ".b.json.tmp-123-0". "b.tmp-1-2" has no leading dot, and ".tmp-1-2" has an
// empty name part (at is 0), so both are refused. rfind uses the last ".tmp-" in the name.
bool is_temp_file_name(std::string_view name) {
    // ".<name>.tmp-<digits>-<digits>" with a non-empty <name>.
    if (name.size() < 2 || name[0] != '.') return false;
    size_t at = name.rfind(".tmp-");
    if (at == std::string_view::npos || at < 2) return false;
    std::string_view rest = name.substr(at + 5);
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// Only regular files with temporary names are unlinked; one that cannot be unlinked is not
// counted.
size_t remove_stale_temp_files(const fs::path& dir) {
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!is_temp_file_name(it->path().filename().native()) || !it->is_regular_file(type_ec))
            continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

// lstat counts a dangling symbolic link as present. An error other than ENOENT or ENOTDIR, such as
// EACCES, also answers false.
bool is_absent(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Appends the label and the current milliseconds to the name: "data.db" with label ".old" becomes
// "data.db.old-<ms>" in the same directory.
Result<fs::path> move_aside(const fs::path& path, std::string_view label) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    fs::path target = path;
    target += std::string(label) + "-" + std::to_string(ms);
    if (::rename(path.c_str(), target.c_str()) != 0) return fail(os_error(errno));
    return target;
}

Status create_dirs(const fs::path& path) {
    std::error_code ec;
    // A directory that already exists is not an error for create_directories.
    fs::create_directories(path, ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return {};
}

}  // namespace ekke::files
