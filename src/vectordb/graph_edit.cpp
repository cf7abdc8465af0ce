// Graph changes: insertion with two-way linking, deletion, reference replacement.
#include <algorithm>
#include <limits>

#include "vectordb/chain_links.hpp"
#include "vectordb/graph.hpp"

namespace ekke::vectordb {
namespace {

// Linear scan that keeps insertion order; an id already present is dropped, so repeated links to
// one node leave a single entry.
void append_unique(std::vector<uint64_t>& ids, uint64_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

uint64_t Graph::next_id() const {
    // On an empty graph the first id is never below 1 or id_floor_; a floor of 0 gives 1, and a
    // floor of 7 gives 7.
    if (nodes_.empty()) return std::max<uint64_t>(1, id_floor_);
    uint64_t largest = 0;
    // largest_ holds the biggest id when it is set; otherwise every key is scanned.
    if (largest_)
        largest = *largest_;
    else
        for (const auto& [id, node] : nodes_) largest = std::max(largest, id);
    if (largest < std::numeric_limits<uint64_t>::max()) return std::max(largest + 1, id_floor_);
    // The largest possible id is taken (only a crafted or corrupt file gets here): wrapping
    // to 0 could overwrite a node, so take the smallest free id instead.
    std::vector<uint64_t> ids;
    ids.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    // Walks the sorted ids upward from 1 and stops at the first gap: ids {1,2,4} give 3, and ids
    // {2,5} give 1. An id of 0 is skipped by the continue.
    uint64_t candidate = 1;
    for (uint64_t id : ids) {
        if (id < candidate) continue;
        if (id > candidate) break;
        ++candidate;
    }
    return candidate;
}

uint64_t Graph::add_node(std::vector<float> embed, std::string context,
                         std::vector<std::string> topics, std::vector<FileRef> file_refs,
                         uint64_t link_count, SpaceId space) {
    // Runs before next_id so the cached largest id matches the current map.
    refresh_largest();
    uint64_t id = next_id();
    // With link_count zero no search runs and the node starts unlinked; otherwise neighbours are
    // searched only within the node's own space.
    std::vector<uint64_t> nearest =
        link_count == 0 ? std::vector<uint64_t>{}
                        : find_nearest_ids(embed, link_count, SpaceScope::of(space));
    return add_linked(id, std::move(embed), std::move(context), std::move(topics),
                      std::move(file_refs), nearest, space);
}

uint64_t Graph::add_linked(uint64_t id, std::vector<float> embed, std::string context,
                           std::vector<std::string> topics, std::vector<FileRef> file_refs,
                           const std::vector<uint64_t>& nearest, SpaceId space) {
    NodeInfo info;
    info.id = id;
    info.context = std::move(context);
    info.topics = std::move(topics);
    info.file_refs = std::move(file_refs);
    NodeInfo& inserted = insert(id, std::move(info), embed.data(), embed.size(), space);

    // Links go both ways. An id missing from the graph stays in the new node's list but gets no
    // back link, and the node's own id is appended only once.
    for (uint64_t other : nearest) {
        append_unique(inserted.linked, other);
        if (auto it = nodes_.find(other); it != nodes_.end() && other != id) {
            // touch runs before an existing node is edited, as in delete_node and set_file_refs.
            touch(other);
            append_unique(it->second.linked, id);
        }
    }
    return id;
}

std::optional<Node> Graph::delete_node(uint64_t id) {
    if (!nodes_.contains(id)) return std::nullopt;
    // The node is copied out before erase so its data can be returned.
    Node removed = node(id);
    erase(id);
    // Every remaining node is scanned once. Each node that mentions the deleted id loses that link
    // and any prev or next pointing at it.
    for (auto& [key, node] : nodes_) {
        bool mentions = node.prev == id || node.next == id ||
                        std::find(node.linked.begin(), node.linked.end(), id) != node.linked.end();
        if (!mentions) continue;
        touch(key);
        std::erase(node.linked, id);
        if (node.prev == id) node.prev.reset();
        if (node.next == id) node.next.reset();
    }
    return removed;
}

bool Graph::set_file_refs(uint64_t id, std::vector<FileRef> file_refs) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return false;
    touch(id);
    it->second.file_refs = std::move(file_refs);
    return true;
}

std::vector<uint64_t> insert_chunk_chain(Graph& graph, std::vector<EmbeddedChunk> chunks,
                                         const std::vector<std::string>& topics,
                                         const std::vector<FileRef>& file_refs, uint64_t link_count,
                                         SpaceId space, const ChainLinks* plan) {
    graph.refresh_largest();
    // A plan holds when the graph is in the state it was scored against; the ids it expects
    // are then the ones the inserts take.
    if (plan && (!plan->holds_for(graph) || plan->size() != chunks.size() ||
                 plan->space() != space || graph.next_id() != plan->first_id()))
        plan = nullptr;
    std::vector<uint64_t> ids;
    ids.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        auto& chunk = chunks[i];
        uint64_t id;
        // If an insert does not take the planned id, the plan is dropped for this chunk and all
        // later ones.
        if (plan && graph.next_id() == plan->first_id() + i) {
            id = graph.add_linked(graph.next_id(), std::move(chunk.embed), std::move(chunk.text),
                                  topics, file_refs, plan->links(i), space);
        } else {
            plan = nullptr;
            id = graph.add_node(std::move(chunk.embed), std::move(chunk.text), topics, file_refs,
                                link_count, space);
        }
        // Consecutive chunks are chained in order, so ids 5, 6, 7 give 5→6→7 through next and back
        // through prev.
        if (!ids.empty()) {
            uint64_t prev = ids.back();
            if (auto it = graph.nodes_.find(prev); it != graph.nodes_.end()) {
                graph.touch(prev);
                it->second.next = id;
            }
            // at() cannot miss here because the node was inserted just above.
            graph.nodes_.at(id).prev = prev;
        }
        ids.push_back(id);
    }
    return ids;
}

}  // namespace ekke::vectordb
