#include "store/file_load.hpp"

#include "store/projects.hpp"
#include "util/files.hpp"

namespace ekke::store {

FileLoad<std::string> read_stored(const std::filesystem::path& path) {
    FileLoad<std::string> out;
    auto text = files::read_file(path);
    if (!text) {
        detail::read_failed(path, text.error(), out.outcome, out.error);
        return out;
    }
    out.outcome = LoadOutcome::Loaded;
    out.value = std::move(*text);
    return out;
}

namespace detail {

void read_failed(const std::filesystem::path& path, std::string error, LoadOutcome& outcome,
                 std::string& error_out) {
    // Only "no such file" means a new file; anything else (a permission, the
    // descriptor limit, an I/O error, a directory in the way) may pass, and the
    // bytes on disk must survive it.
    if (files::is_absent(path)) {
        outcome = LoadOutcome::Absent;
        return;
    }
    outcome = LoadOutcome::Unreadable;
    error_out = std::move(error);
}

void set_aside(const std::filesystem::path& path, std::string_view label, std::string error,
               std::ostream& err, const AsideNotice& notice, LoadOutcome& outcome,
               std::string& error_out, std::optional<std::filesystem::path>& moved_to) {
    auto moved = files::move_aside(path, label);
    if (!moved) {
        outcome = LoadOutcome::Unreadable;
        error_out = error + "; it could not be set aside: " + moved.error();
        err << "Could not load " << path_text(path) << ": " << error_out << std::endl;
        return;
    }
    outcome = LoadOutcome::SetAside;
    error_out = std::move(error);
    moved_to = *moved;
    if (notice)
        err << notice(path, error_out, *moved) << std::endl;
    else
        err << "Could not decode " << path_text(path) << " (" << error_out << "); kept it as "
            << path_text(*moved) << " and started empty" << std::endl;
}

}  // namespace detail
}  // namespace ekke::store
