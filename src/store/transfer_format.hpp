#pragma once
// The export format of a project: JSON Lines, one JSON object per line.
//
//   line 1  header: {"format":"ekke-export","version":1,"project":{"id","name"},
//           "exported_at":"<UTC ISO 8601>","vectors":true|false,
//           "spaces":[{"space":1,"provider","model","dim"}...],"counts":{"nodes","tasks"}}
//   then one line per node:
//           {"type":"node","id","kind":"knowledge"|"inference"|"plan","topics":[...],
//            "text","file_refs":[{"path","line_start","line_end","hash"}],"prev","next",
//            "linked":[...],"space":<number in "spaces">|null,"dim","vector":"<base64>"}
//           ("space", "dim" and "vector" only when the export has vectors; "vector" is the
//           base64 of `dim` little-endian 32-bit floats, "space" null for a vector whose
//           model is not known)
//   then one line per queue task, in queue order:
//           {"type":"task","id","topic","description","status","created_at","completed_at"}
//
// Ids are the exporting project's; an import gives new ones and maps every link. The
// header's counts let a reader tell a whole file from a truncated one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/ref_copies.hpp"
#include "store/task_queue.hpp"
#include "vectordb/node.hpp"
#include "vectordb/space.hpp"

namespace ekke::store::transfer {

inline constexpr std::string_view kFormatName = "ekke-export";
inline constexpr uint64_t kFormatVersion = 1;

struct Header {
    uint64_t version = kFormatVersion;
    std::string project_id, project_name;
    std::string exported_at;  // UTC, ISO 8601
    bool vectors = true;
    std::vector<vectordb::EmbeddingSpace> spaces;  // entry i has the number i + 1
    uint64_t nodes = 0, tasks = 0;
};

// A node as a line holds it. `vector` holds the floats' bytes (little-endian) when present.
struct NodeLine {
    vectordb::Node node;            // without `embed`
    std::optional<uint64_t> space;  // a number in the header's spaces
    size_t dim = 0;
    std::optional<std::string_view> vector;  // little-endian floats
};

// Each returns one line with its "\n".
std::string header_line(const Header& header);
// The copies of referenced lines a project keeps, by the reference's hash.
using LineCopies = std::unordered_map<std::string, const RefCopy*>;
// `vector` (dim little-endian floats) is left out when null. A reference whose hash has a
// copy in `copies` carries its lines as "lines" (and "lines_cut": true when only the first
// lines were kept); readers that do not know the key pass over it.
void append_node_line(std::string& out, const vectordb::Node& node, std::optional<uint64_t> space,
                      size_t dim, const char* vector, const LineCopies* copies = nullptr);
std::string task_line(const QueueTask& task);

// "2026-12-13T19:41:46Z"
std::string utc_time_text(uint64_t ms);

}  // namespace ekke::store::transfer
