#pragma once
// The rows of a shared project: what a change of the graph or the queue writes, and reading
// them back. Rows go to the database as one JSON array per table and statement
// (jsonb_to_recordset), so a change costs a handful of round trips whatever its size.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/pg_connection.hpp"
#include "store/task_queue.hpp"
#include "vectordb/graph.hpp"

namespace ekke::store::shared {

// File references under this machine's project root are stored relative to it.
struct PathMap {
    std::optional<std::filesystem::path> root;

    // The path as stored: relative when it is under the root, as given otherwise.
    std::string to_db(const std::string& path) const;
    // The path as shown here: under the root when stored relative.
    std::string from_db(const std::string& stored) const;
};

// "{1,2,3}": an id list as a bigint[] parameter.
std::string id_array(const std::vector<uint64_t>& ids);

// What one graph change writes.
struct GraphRows {
    bool everything = false;      // every row of the project is replaced
    std::vector<uint64_t> gone;   // nodes removed
    std::vector<uint64_t> nodes;  // nodes whose own row is written
    std::vector<uint64_t> vectors;
    std::vector<uint64_t> no_vector;  // nodes left without a vector
    std::vector<uint64_t> links;      // nodes whose links are rewritten
    std::vector<uint64_t> refs;       // nodes whose references are rewritten
    size_t spaces_from = 0;           // spaces numbered above this are new
    uint64_t next_node_id = 0;        // no id below this may be given again

    bool empty() const {
        return !everything && gone.empty() && nodes.empty() && vectors.empty() &&
               no_vector.empty() && links.empty() && refs.empty();
    }
    // Every node id the change touched, for the change feed.
    std::vector<uint64_t> touched() const;
};

// The rows `journal` says the change touched, compared with the graph as it is now.
GraphRows rows_of_change(const vectordb::Graph& g, const vectordb::ChangeJournal& journal);
// Every row of the graph.
GraphRows rows_of_graph(const vectordb::Graph& g);

// Writes the rows, reading their values from `g` (which must not change meanwhile), inside
// the caller's transaction.
pg::Expected<void> write_graph_rows(pg::Connection& conn, const std::string& project,
                                    const vectordb::Graph& g, const GraphRows& rows,
                                    const PathMap& paths);

// A node as read, with the number of its vector's space.
struct StoredNode {
    vectordb::Node node;
    vectordb::SpaceId space = vectordb::kUnknownSpace;
};

// The project's nodes, or only those in `ids`; ids with no row are left out.
pg::Expected<std::vector<StoredNode>> read_nodes(pg::Connection& conn, const std::string& project,
                                                 const std::optional<std::vector<uint64_t>>& ids,
                                                 const PathMap& paths);
// The project's embedding spaces, numbered from 1 in order.
pg::Expected<std::vector<vectordb::EmbeddingSpace>> read_spaces(pg::Connection& conn,
                                                                const std::string& project);

// The queue as stored, and each task's position.
struct StoredQueue {
    TaskQueueInner inner;
    std::unordered_map<uint64_t, int64_t> positions;
};
// The whole queue, or only the tasks in `ids` (those with no row are left out).
pg::Expected<StoredQueue> read_queue(
    pg::Connection& conn, const std::string& project, uint64_t next_task_id,
    const std::optional<std::vector<uint64_t>>& ids = std::nullopt);
// `current` with the tasks in `ids` made as `changed` holds them (a task missing there was
// removed), in the stored order.
StoredQueue merge_queue(const StoredQueue& current, StoredQueue changed,
                        const std::vector<uint64_t>& ids);

// Writes the difference between two states of the queue; `positions` are the stored ones and
// become the new ones. Answers the ids of the tasks written or removed.
pg::Expected<std::vector<uint64_t>> write_queue_change(
    pg::Connection& conn, const std::string& project, const TaskQueueInner& before,
    const TaskQueueInner& after, std::unordered_map<uint64_t, int64_t>& positions);

}  // namespace ekke::store::shared
