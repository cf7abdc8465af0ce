#pragma once
// projects/<id>/database.json: how this machine reaches a shared project's database and
// where the project's checkout sits on this machine. It holds the connection text, which
// may carry a password, so it is written with mode 0600 and never shown or logged.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace ekke::store {

struct DatabaseLink {
    std::string conninfo;                       // libpq connection text, as given
    std::optional<std::filesystem::path> root;  // this machine's checkout of the project
};

inline constexpr const char* kDatabaseFileName = "database.json";

// The file in a project's folder.
std::filesystem::path database_file(const std::filesystem::path& project_dir);

// Reads the project's link: none when the file is absent (a local project); an error
// naming the file (never its content) when it cannot be read or decoded.
Result<std::optional<DatabaseLink>> read_database_link(const std::filesystem::path& project_dir);

// Replaces the file atomically, created with mode 0600 (and kept so when replaced).
Status write_database_link(const std::filesystem::path& project_dir, const DatabaseLink& link);

}  // namespace ekke::store
