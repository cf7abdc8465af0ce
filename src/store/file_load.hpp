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

#include "util/result.hpp"

namespace ekke {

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

namespace detail {
// Reads the file; Absent and Unreadable carry no text, Loaded carries the raw text.
FileLoad<std::string> read_stored(const std::filesystem::path& path);
// Renames an undecodable file aside and says so on `err`; on failure the file stays
// and the outcome is Unreadable.
void set_aside(const std::filesystem::path& path, std::string_view label, std::string error,
               std::ostream& err, LoadOutcome& outcome, std::string& error_out,
               std::optional<std::filesystem::path>& moved_to);
}  // namespace detail

// Loads `path` through `decode` (text -> Result<T>). An undecodable file is renamed to
// "<name><aside_label>-<ms>" with a line on `err`.
template <class T>
FileLoad<T> load_stored(const std::filesystem::path& path, std::string_view aside_label,
                        const std::function<Result<T>(std::string_view)>& decode, std::ostream& err) {
    FileLoad<T> out;
    auto raw = detail::read_stored(path);
    out.outcome = raw.outcome;
    out.error = std::move(raw.error);
    if (raw.outcome != LoadOutcome::Loaded) return out;
    auto decoded = decode(raw.value);
    if (decoded) {
        out.value = std::move(*decoded);
        return out;
    }
    detail::set_aside(path, aside_label, decoded.error(), err, out.outcome, out.error, out.moved_to);
    return out;
}

}  // namespace ekke
