#pragma once
// Copies of the lines a reference pointed at when it was stored or re-hashed, so that a
// STALE reference can show what changed. They live in one file beside the graph file
// ("ref_lines.json" in the project folder), never in the graph file. A copy is found by the
// reference's hash: the hash is of exactly those lines, so a copy can never belong to
// other text, whichever node (or reused node id) holds the reference. Bounded per copy
// and per project; copies no reference holds any more are dropped at the next write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/result.hpp"
#include "vectordb/node.hpp"

namespace ekke::store {

inline constexpr std::string_view kRefCopiesName = "ref_lines.json";
// Longest copy kept of one reference; a longer range keeps its first lines.
inline constexpr size_t kRefCopyMaxBytes = 16 * 1024;
inline constexpr size_t kRefCopyMaxLines = 400;
// All copies of one project together; the oldest go first.
inline constexpr size_t kRefCopiesMaxBytes = 4 * 1024 * 1024;

struct RefCopy {
    std::string hash;  // the reference's hash (SHA-256 of the lines)
    std::string path;  // the file it was taken from, for information
    std::optional<uint32_t> line_start, line_end;
    std::string lines;  // the referenced lines joined with "\n"
    bool cut = false;   // longer than the bounds: only the first lines are kept
    uint64_t at_ms = 0;
};

struct RangeText {
    std::string lines;
    bool cut = false;
};

// The lines `start`..`end` of `text` (1-based, inclusive; no start: every line; no end or
// an end before the start: one line), each without its "\n" and one "\r" before it, joined
// with "\n", the same lines the reference hash covers; at most `max_bytes` and `max_lines`.
RangeText range_lines(std::string_view text, std::optional<uint32_t> start,
                      std::optional<uint32_t> end, size_t max_bytes = kRefCopyMaxBytes,
                      size_t max_lines = kRefCopyMaxLines);

// Every copy of the project in `project_dir`; none when the file is missing or unreadable.
std::vector<RefCopy> read_ref_copies(const std::filesystem::path& project_dir);

// Every hash the project's references hold now.
using LiveHashes = std::function<std::unordered_set<std::string>()>;

// Takes a copy of each hashed reference in `refs` whose file still holds exactly the
// hashed lines (a file changed or gone since yields none), keeps only the copies whose
// hash is live and the bounds, and rewrites the file atomically. Safe to call from several
// threads: `live_hashes` is asked while no other call can write the file, so a copy that
// another write has just taken is never dropped as dead.
Status remember_ref_lines(const std::filesystem::path& project_dir,
                          std::span<const vectordb::FileRef> refs, const LiveHashes& live_hashes,
                          uint64_t now_ms);

// Adds copies taken elsewhere (an imported project's) to the project's file, under the same
// bounds; a copy whose hash `live_hashes` does not hold is left out.
Status add_ref_copies(const std::filesystem::path& project_dir, std::vector<RefCopy> copies,
                      const LiveHashes& live_hashes);

}  // namespace ekke::store
