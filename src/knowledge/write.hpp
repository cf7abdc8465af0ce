#pragma once
// Every change to a project's knowledge, once for every caller (REST routes, MCP tools,
// the dashboard): the work before the change (references hashed, text chunked and
// embedded, links scored), the change through the store, and what it came to. A change
// kept in memory whose save failed is a success with `saved` holding the error: it must
// not be repeated.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/context.hpp"
#include "util/failure.hpp"
#include "util/result.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::knowledge {

using TopicList = std::vector<std::string>;

// Chunking settings a caller gives for one text; absent ones come from the settings file.
struct ChunkOverrides {
    std::optional<uint64_t> chunk_size;
    std::optional<uint64_t> overlap;
    std::optional<uint64_t> link_count;
};

struct NewText {
    std::string text;
    std::optional<TopicList> topics;
    std::optional<vectordb::FileRefInputs> files;
    ChunkOverrides chunking;
};

// What a write did: the nodes, the references it stored and a warning per file that could
// not be read, and whether the save succeeded.
struct Written {
    std::vector<uint64_t> ids;
    std::vector<vectordb::FileRef> refs;
    std::vector<std::string> warnings;
    Status saved;
};

// Chunks the text, embeds every chunk (one failure stores nothing) and inserts them as one
// chain of "knowledge" nodes. `doing` completes "the active project changed while ...".
Outcome<Written> add_text(const Context& context, const store::WriteOrigin& origin, NewText input,
                          std::string_view doing);

enum class TitledKind { inference, plan };

struct Titled {
    TitledKind kind;
    std::string heading;  // the inference's topic or the plan's title
    std::string content;
    std::optional<TopicList> topics;
    std::optional<vectordb::FileRefInputs> files;
};

// One node "[INFERENCE: heading]\ncontent" or "[PLAN: heading]\ncontent", embedded from the
// heading alone.
Outcome<Written> save_titled(const Context& context, const store::WriteOrigin& origin,
                             Titled input);

// Re-hashes a node's references: the given ones, or the ones it has. A file unreadable now
// keeps its stored hash. not_found when the node does not exist.
Outcome<Written> refresh_refs(const Context& context, const store::WriteOrigin& origin,
                              uint64_t node_id, std::optional<vectordb::FileRefInputs> files);

// Replaces one node's text and embedding; its id, topics, references and links stay.
Outcome<Written> edit_text(const Context& context, const store::WriteOrigin& origin,
                           uint64_t node_id, std::string text);

// not_found when the node does not exist.
Outcome<Status> delete_node(const Context& context, const store::WriteOrigin& origin,
                            uint64_t node_id);

struct Deleted {
    std::vector<uint64_t> deleted;  // in the order given
    std::vector<uint64_t> missing;  // ids that were not there
    Status saved;
};
// Deletes every node named in one change and one save; an id named twice counts once.
// More than one distinct id: a backup is taken first, and its failure refuses the delete.
Outcome<Deleted> delete_nodes(const Context& context, const store::WriteOrigin& origin,
                              const std::vector<uint64_t>& ids);

// Empties the graph after taking a backup (its failure refuses the clear); `saved` says
// whether the empty graph reached the disk.
Outcome<Status> clear_all(const Context& context, const store::WriteOrigin& origin);

}  // namespace ekke::knowledge
