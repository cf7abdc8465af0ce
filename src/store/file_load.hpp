#pragma once
// Loading one stored file with an explicit outcome. A file that exists but did not
// load is never left where a later save could replace it: an undecodable one is
// renamed aside first, and one that could not be read at all (permission, descriptor
// limit, I/O error) is reported so the caller refuses to write over it.
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/files.hpp"
#include "util/mapped_file.hpp"
#include "util/result.hpp"

namespace ekke::store {

enum class LoadOutcome {
    Loaded,      // decoded as stored
    Absent,      // no such file: a new, empty value
    SetAside,    // present but undecodable: renamed aside, an empty value in its place
    Unreadable,  // present but could not be read or set aside: must not be written over
};

template <class T>
struct FileLoad {
    LoadOutcome outcome = LoadOutcome::Absent;
    T value{};
    std::string error;                              // why the file did not load
    std::optional<std::filesystem::path> moved_to;  // where an undecodable file now lives

    // True when saving over the path cannot destroy anything.
    bool writable() const { return outcome != LoadOutcome::Unreadable; }
};

// The line that announces an undecodable file renamed aside: built from the file's path,
// why it did not decode and where it now lives.
using AsideNotice =
    std::function<std::string(const std::filesystem::path& path, const std::string& error,
                              const std::filesystem::path& kept)>;

namespace detail {
// Sets the outcome for a file that could not be opened or read: Absent when nothing is
// there, Unreadable (with the error) otherwise.
void read_failed(const std::filesystem::path& path, std::string error, LoadOutcome& outcome,
                 std::string& error_out);
// Renames an undecodable file aside and says so on `err`; on failure the file stays
// and the outcome is Unreadable.
void set_aside(const std::filesystem::path& path, std::string_view label, std::string error,
               std::ostream& err, const AsideNotice& notice, LoadOutcome& outcome,
               std::string& error_out, std::optional<std::filesystem::path>& moved_to);

// Reads with `read` (path -> Result<Bytes>) and decodes with `decode` (Bytes& -> Result<T>).
template <class T, class Read, class Decode>
FileLoad<T> load_with(const std::filesystem::path& path, std::string_view aside_label, Read&& read,
                      Decode&& decode, std::ostream& err, const AsideNotice& notice) {
    FileLoad<T> out;
    auto raw = read(path);
    if (!raw) {
        read_failed(path, raw.error(), out.outcome, out.error);
        return out;
    }
    out.outcome = LoadOutcome::Loaded;
    auto decoded = decode(*raw);
    if (decoded) {
        out.value = std::move(*decoded);
        return out;
    }
    set_aside(path, aside_label, decoded.error(), err, notice, out.outcome, out.error,
              out.moved_to);
    return out;
}
}  // namespace detail

// Reads the file whole; Absent and Unreadable carry no text, Loaded carries the raw text.
FileLoad<std::string> read_stored(const std::filesystem::path& path);

// Loads `path` through `decode` (text -> Result<T>). An undecodable file is renamed to
// "<name><aside_label>-<ms>" with a line on `err` (`notice`, or a plain default line).
template <class T>
FileLoad<T> load_stored(const std::filesystem::path& path, std::string_view aside_label,
                        const std::function<Result<T>(std::string_view)>& decode, std::ostream& err,
                        const AsideNotice& notice = {}) {
    return detail::load_with<T>(
        path, aside_label, [](const std::filesystem::path& p) { return files::read_file(p); },
        [&](const std::string& text) { return decode(text); }, err, notice);
}

// The same for large files, decoded from a read-only mapping instead of a copy in memory.
template <class T>
FileLoad<T> load_stored_mapped(const std::filesystem::path& path, std::string_view aside_label,
                               const std::function<Result<T>(files::MappedFile&)>& decode,
                               std::ostream& err, const AsideNotice& notice = {}) {
    return detail::load_with<T>(
        path, aside_label,
        [](const std::filesystem::path& p) { return files::MappedFile::open(p); }, decode, err,
        notice);
}

}  // namespace ekke::store
