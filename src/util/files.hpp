#pragma once
// File helpers shared by every store: whole-file reads and crash-safe replacement.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ekke::files {

// Reads the whole file; the error names the path and the system's description.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a file named by a caller: only a regular file, at most `max_bytes`. Opening never
// blocks (a FIFO or a device is refused at once, not waited on or read forever); the
// error says why a file was refused.
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

// The same refusals, but the bytes go to `sink` in pieces of at most `piece_bytes` as they
// are read, and none are kept: memory stays at one piece whatever the file's size.
Status read_regular_file_pieces(const std::filesystem::path& path, size_t max_bytes,
                                const std::function<void(std::string_view)>& sink,
                                size_t piece_bytes = 64 * 1024);

// Replaces the file atomically: writes a temporary file in the same directory,
// flushes it to disk, then renames it over `path`. A crash or full disk at any
// point leaves either the old or the new content, never a truncated file.
// `mode` applies when the file is created (before the umask).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         unsigned mode = 0666);

// The same, with the contents written by `write_body` to the open temporary file (a
// descriptor opened for writing); its failure abandons the temporary file.
Status write_file_atomic_with(const std::filesystem::path& path, unsigned mode,
                              const std::function<Status(int fd)>& write_body);

// "<strerror text> (os error N)" for an errno value.
std::string os_error(int err);

// Writes every byte of `bytes` to `fd`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// The temporary files `write_file_atomic` makes are named ".<name>.tmp-<pid>-<n>"; a
// crash can leave one behind. True only for names of exactly that form.
bool is_temp_file_name(std::string_view name);

// Removes the temporary files a crashed save left in `dir` (not recursive); nothing
// else is touched. Returns how many were removed.
size_t remove_stale_temp_files(const std::filesystem::path& dir);

// Renames an undecodable file to "<name><label>-<ms>" (label ".corrupt" by default) so a
// fresh save cannot destroy it. Returns the new path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                         std::string_view label = ".corrupt");

// True when nothing at all can exist at the path ("no such file", or a parent that is
// not a directory); any other answer, including a failure to look, is false.
bool is_absent(const std::filesystem::path& path);

// Creates a directory with parents (0777 before umask); succeeds if it exists.
Status create_dirs(const std::filesystem::path& path);

}  // namespace ekke::files
