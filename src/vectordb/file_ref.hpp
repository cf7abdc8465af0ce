#pragma once
// Source-file references: the lenient reader of caller-given references, the line-range
// hash, the staleness check against the files on disk and the one-line rendering.
// Reads files; touches neither the graph nor any lock.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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
Result<BuiltRefs> build_refs(const std::vector<FileRefInput>& inputs);

// SHA-256 (64 lower-case hex digits) of the lines start..end (1-based, inclusive) of `text`,
// split at "\n" with one "\r" before it dropped, joined with "\n". No start: the whole text.
std::string hash_range(std::string_view text, std::optional<uint32_t> start,
                       std::optional<uint32_t> end);

// Largest referenced file read; a bigger one is treated as unreadable.
inline constexpr size_t kMaxRefFileBytes = 64 * 1024 * 1024;

// Reads a regular file of at most kMaxRefFileBytes as UTF-8 text, without ever blocking
// on a FIFO or device; the error is the system's description or the reason for refusal.
Result<std::string> read_text_file(const std::string& path);

enum class RefStatus { Fresh, Stale, Missing, NoHash };

// Checks references against the files as they are now, reading each path at most once.
// Make one per request; never keep one across requests.
class StalenessChecker {
  public:
    RefStatus check(const FileRef& ref);

  private:
    // nullopt marks a file that could not be read.
    std::unordered_map<std::string, std::optional<std::string>> cache_;
};

// "[source{label}: {path}{range}]", e.g. "[source STALE: /src/a.txt:7]".
std::string format_ref(const FileRef& ref, RefStatus status);

// The stored reference as an input again (hash dropped), for re-hashing the same ranges.
FileRefInput file_ref_to_input(const FileRef& ref);

}  // namespace ekke::vectordb
