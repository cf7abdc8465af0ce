#pragma once
// Chunking settings shared by all projects, kept in projects/chunk_config.json.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ekke::store {

// A partial change: each value given replaces the current one.
struct ChunkConfigChange {
    std::optional<uint64_t> chunk_size;
    std::optional<uint64_t> overlap;
    std::optional<uint64_t> link_count;
};

struct ChunkConfig {
    uint64_t chunk_size = 512;  // target chunk length in bytes of UTF-8
    uint64_t overlap = 64;      // bytes shared by consecutive chunks
    uint64_t link_count = 5;    // most similar existing nodes each new node is linked to

    bool operator==(const ChunkConfig&) const = default;

    // chunk_size at least 1, then overlap at most chunk_size - 1; link_count as given.
    ChunkConfig normalised() const;
    // This configuration with `change` applied, normalised.
    ChunkConfig changed(const ChunkConfigChange& change) const;

    // Reads <root>/projects/chunk_config.json (root empty = the working directory). Never
    // fails: a missing, unreadable or invalid file gives the defaults; the result is normalised.
    static ChunkConfig load(const std::filesystem::path& root = {});
    // Creates <root>/projects if needed and replaces the file atomically. An existing
    // file that does not decode is first moved aside ("<name>.corrupt-<ms>").
    Status save(const std::filesystem::path& root = {}) const;

    static std::filesystem::path file_path(const std::filesystem::path& root = {});

    // {"chunk_size", "overlap", "link_count"} in this order.
    nlohmann::ordered_json to_json() const;
    // The file text: two-space pretty JSON, no trailing newline.
    std::string to_file_text() const;
    // All three keys required, each an unsigned integer; other keys ignored. Not normalised.
    static Result<ChunkConfig> parse(std::string_view text);
};

}  // namespace ekke::store
