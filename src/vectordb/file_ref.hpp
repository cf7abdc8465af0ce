#pragma once
// Source-file references: the lenient reader of caller-given references, the line-range
// hash, the staleness check against the files on disk and the one-line rendering.
// Reads files; touches neither the graph nor any lock.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"
#include "vectordb/node.hpp"

namespace ekke::vectordb {

// One reference as a caller gives it.
struct FileRefInput {
    std::string path;
    std::optional<uint32_t> line_start;
    std::optional<uint32_t> line_end;

    bool operator==(const FileRefInput&) const = default;
};

// The `files` parameter: read from any JSON value with `refs_from_value`.
using FileRefInputs = std::vector<FileRefInput>;

// {"path", "line_start", "line_end"} in this order, absent values as null.
nlohmann::ordered_json file_ref_input_to_json(const FileRefInput& input);
nlohmann::ordered_json file_ref_inputs_to_json(const FileRefInputs& inputs);

// The "$defs" entries advertised for the two types: {"FileRefInput": {...}, "FileRefInputs":
// {...}}. "FileRefInputs" refers to "#/$defs/FileRefInput".
nlohmann::json file_ref_schema_defs();

// "path:start-end", "path:n" or "path"; anything that does not parse as a range is a plain path.
// The caller trims the text first. Never fails.
FileRefInput parse_path_spec(std::string_view spec);

// One list element: a path-spec text or a {"path", "line_start", "line_end"} object.
Result<FileRefInput> ref_from_item(const nlohmann::json& item);

// null, a text (path spec or JSON inside a text), an object, or a list of objects and texts.
Result<FileRefInputs> refs_from_value(const nlohmann::json& value);

struct BuiltRefs {
    std::vector<FileRef> refs;          // in input order
    std::vector<std::string> warnings;  // one per file that could not be read
};

// Normalises the line numbers and hashes the referenced lines of each file. A relative
// path fails the whole call; an unreadable file only yields a warning and no hash.
// `stored` are the references being replaced (a refresh): an input whose file cannot be
// read now keeps the hash of a stored reference with the same path and range, so that it
// is still checked (and shown MISSING) instead of silently losing its check.
Result<BuiltRefs> build_refs(const std::vector<FileRefInput>& inputs,
                             std::span<const FileRef> stored = {});

// SHA-256 (64 lower-case hex digits) of the lines start..end (1-based, inclusive) of `text`,
// split at "\n" with one "\r" before it dropped, joined with "\n". No start: the whole text.
std::string hash_range(std::string_view text, std::optional<uint32_t> start,
                       std::optional<uint32_t> end);

// A line range as stored in a reference (not normalised).
struct LineRange {
    std::optional<uint32_t> start, end;
    auto operator<=>(const LineRange&) const = default;
};

// Hashes several line ranges of one text that arrives in pieces of any size, each exactly
// as `hash_range` hashes it, without keeping the text.
class RangeHasher {
  public:
    explicit RangeHasher(std::span<const LineRange> ranges);
    ~RangeHasher();
    RangeHasher(const RangeHasher&) = delete;
    RangeHasher& operator=(const RangeHasher&) = delete;

    void feed(std::string_view piece);
    // The digests in the order of the ranges given.
    std::vector<std::string> finish();

  private:
    struct Slot;
    void start_line();
    void put(std::string_view bytes);

    std::vector<Slot> slots_;
    std::vector<size_t> by_first_;  // slot indices ordered by first line
    size_t next_ = 0;               // next entry of by_first_ to become active
    std::vector<size_t> active_;    // slots covering the current line
    uint64_t line_ = 0;             // number of the current line
    bool in_line_ = false;
    bool held_cr_ = false;  // a "\r" ended the last piece: dropped if "\n" follows
};

// Largest referenced file read; a bigger one is treated as unreadable.
inline constexpr size_t kMaxRefFileBytes = 64 * 1024 * 1024;

// Reads a regular file of at most kMaxRefFileBytes as UTF-8 text, without ever blocking
// on a FIFO or device; the error is the system's description or the reason for refusal.
Result<std::string> read_text_file(const std::string& path);

enum class RefStatus { Fresh, Stale, Missing, NoHash };

// Streams a referenced file (the same refusals as read_text_file) to `sink` in pieces,
// keeping none of it; fails after the last piece if the text is not valid UTF-8.
Status read_text_pieces(const std::string& path, const std::function<void(std::string_view)>& sink,
                        size_t piece_bytes = 64 * 1024);

// Checks references against the files as they are now. Keeps only the hashes of the ranges
// asked for, never file text, so its memory does not grow with the files' size. Announcing
// the references first (`expect`) lets one read of each file hash all of its ranges;
// a range checked unannounced costs one more read of its file.
// Make one per request; never keep one across requests.
class StalenessChecker {
  public:
    void expect(const FileRef& ref);
    void expect(std::span<const FileRef> refs);
    RefStatus check(const FileRef& ref);

  private:
    struct FileState {
        bool unreadable = false;
        std::set<LineRange> waiting;              // announced, not hashed yet
        std::map<LineRange, std::string> hashed;  // range -> digest of the last read
    };
    void read(const std::string& path, FileState& file);

    std::unordered_map<std::string, FileState> files_;
};

// "[source{label}: {path}{range}]", e.g. "[source STALE: /src/a.txt:7]".
std::string format_ref(const FileRef& ref, RefStatus status);

// The stored reference as an input again (hash dropped), for re-hashing the same ranges.
FileRefInput file_ref_to_input(const FileRef& ref);

}  // namespace ekke::vectordb
