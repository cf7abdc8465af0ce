#pragma once
// The project list and the active project, kept in projects/manifest.json, plus
// project ids, time stamps and the per-project file paths.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace ekke::store {

struct ProjectMeta {
    std::string id;
    std::string name;
    uint64_t created_at = 0;

    // {"id","name","created_at"} in that order.
    nlohmann::ordered_json to_json() const;
};

struct ProjectsManifest {
    std::vector<ProjectMeta> projects;
    std::optional<std::string> active_id;

    // Reads <root>/projects/manifest.json; an absent file is an empty list. A file that is
    // there but could not be read or decoded is an error naming it ("<path> could not be
    // read: ..." or "<path> could not be decoded: ..."): such a file must not be written over.
    static Result<ProjectsManifest> load(const std::filesystem::path& root = {});
    // Writes <root>/projects/manifest.json (two-space pretty JSON, no trailing newline).
    Status save(const std::filesystem::path& root = {}) const;
    std::string to_file_text() const;
    static Result<ProjectsManifest> parse(std::string_view text);

    static std::filesystem::path db_path(std::string_view id,
                                         const std::filesystem::path& root = {});
    static std::filesystem::path queue_path(std::string_view id,
                                            const std::filesystem::path& root = {});
    // The record of which embedding model made each vector of the graph file.
    static std::filesystem::path spaces_path(std::string_view id,
                                             const std::filesystem::path& root = {});
    // The same, for the graph file at `db_path`.
    static std::filesystem::path spaces_beside(const std::filesystem::path& db_path);

    const ProjectMeta* find(std::string_view id) const;
};

// <root>/projects, where every file of the service lives (root empty = the working directory).
std::filesystem::path projects_dir(const std::filesystem::path& root = {});
// <root>/projects/<id>, one project's directory.
std::filesystem::path project_dir(std::string_view id, const std::filesystem::path& root = {});

// Project ids come from the manifest file and from request paths and are used as
// directory names: only one plain path component is acceptable.
bool is_safe_project_id(std::string_view id);

// Lower-case hex of the current milliseconds followed by lower-case hex of a
// process-wide counter ("19af232b2000", then "19af232b2001", ...).
std::string generate_id();
// Milliseconds since the Unix epoch; 0 before the epoch.
uint64_t now_ms();

// Path text with non-UTF-8 bytes replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace ekke::store
