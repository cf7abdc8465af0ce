#pragma once
// File helpers shared by every store: whole-file reads and crash-safe replacement.
#include <cstddef>
#include <filesystem>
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

// Replaces the file atomically: writes a temporary file in the same directory,
// flushes it to disk, then renames it over `path`. A crash or full disk at any
// point leaves either the old or the new content, never a truncated file.
// `mode` applies when the file is created (before the umask).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

// Renames an undecodable file to "<name>.corrupt-<ms>" so a fresh save cannot destroy it.
// Returns the new path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

// Creates a directory with parents (0777 before umask); succeeds if it exists.
Status create_dirs(const std::filesystem::path& path);

}  // namespace ekke::files
