#pragma once
// Reading an export (see transfer_format.hpp) into a plan that can be placed into a graph
// and a queue. The whole file is read and checked before anything is placed, so a
// truncated, malformed or hostile file changes nothing; what it holds is staged in memory
// (the graph it becomes has to fit there anyway), every other buffer is bounded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/ref_copies.hpp"
#include "store/task_queue.hpp"
#include "store/transfer_format.hpp"
#include "util/result.hpp"
#include "vectordb/graph.hpp"

namespace ekke::store {

struct ImportLimits {
    size_t max_line_bytes = size_t{64} << 20;
    // Bytes of the export once unpacked: fits 1,000,000 notes of 1,024 floats with text.
    uint64_t max_bytes = uint64_t{12} << 30;
    // A gzip body may unpack to at most this many times its size.
    uint64_t max_gzip_ratio = 200;
};

// Why a file was refused: the line (1-based) when one is to blame, what is wrong, and the
// status that fits (400, or 413 past a size limit, 408 for a stalled upload).
struct ImportProblem {
    std::optional<uint64_t> line;
    std::string what;
    unsigned status = 400;
    // "line 12: <what>" or just <what>.
    std::string text() const;
};

struct StagedNode {
    uint64_t line = 0;
    vectordb::Node node;            // the file's ids; `embed` holds the vector, empty when none
    std::optional<uint64_t> space;  // a number in the header's spaces, when known
    bool has_vector = false;
};

struct ImportPlan {
    transfer::Header header;
    std::vector<StagedNode> nodes;
    std::vector<QueueTask> tasks;
    std::vector<RefCopy> ref_copies;  // the copies of referenced lines the file carries
};

// Gives the next piece of the body in `piece`: true with a piece, false at the end.
using PieceSource = std::function<std::expected<bool, ImportProblem>(std::string& piece)>;

// Reads and checks the whole file. `gzip`: the body is gzip-compressed.
std::expected<ImportPlan, ImportProblem> read_import(const PieceSource& source, bool gzip,
                                                     const ImportLimits& limits = {});

struct ImportOptions {
    // Path prefixes replaced in file references, first match wins (OLD matches the path
    // itself or a prefix ending at a '/').
    std::vector<std::pair<std::string, std::string>> rewrite;
    bool skip_duplicates = false;
};

struct ImportCounts {
    uint64_t nodes = 0, links = 0, tasks = 0;
    uint64_t skipped_nodes = 0, skipped_tasks = 0;
    uint64_t pending = 0;      // imported without a vector
    uint64_t other_space = 0;  // imported with a vector of another model than `active`
    std::vector<std::string> warnings;
};

// Places the plan's nodes into `graph` under fresh ids (from graph.next_id()), with every
// link and chain mapped and every vector in its recorded space. A node skipped as a
// duplicate is stood in for by the node it duplicates. Counts go to `counts`.
void place_nodes(vectordb::Graph& graph, ImportPlan& plan, const ImportOptions& options,
                 ImportCounts& counts);
// The plan's tasks with fresh ids from `next_id` onwards, duplicates (same topic and
// description as one in `existing`) left out when asked.
std::vector<QueueTask> tasks_to_add(const ImportPlan& plan, const std::vector<QueueTask>& existing,
                                    uint64_t next_id, const ImportOptions& options,
                                    ImportCounts& counts);

// "OLD:NEW" as given in a query; fails without a ':' or with an empty OLD.
Result<std::pair<std::string, std::string>> parse_rewrite(std::string_view text);

}  // namespace ekke::store
