// Graph changes: insertion with two-way linking, deletion, reference replacement.
#include <algorithm>
#include <limits>

#include "vectordb/graph.hpp"

namespace ekke::vectordb {
namespace {

void append_unique(std::vector<uint64_t>& ids, uint64_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

uint64_t Graph::next_id() const {
    if (nodes.empty()) return 1;
    uint64_t largest = 0;
    for (const auto& [id, node] : nodes) largest = std::max(largest, id);
    if (largest < std::numeric_limits<uint64_t>::max()) return largest + 1;
    // The largest possible id is taken (only a crafted or corrupt file gets here): wrapping
    // to 0 could overwrite a node, so take the smallest free id instead.
    std::vector<uint64_t> ids;
    ids.reserve(nodes.size());
    for (const auto& [id, node] : nodes) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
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
                         uint64_t link_count) {
    uint64_t id = next_id();
    std::vector<uint64_t> nearest =
        link_count == 0 ? std::vector<uint64_t>{} : find_nearest_ids(embed, link_count);

    Node node;
    node.id = id;
    node.embed = std::move(embed);
    node.context = std::move(context);
    node.topics = std::move(topics);
    node.file_refs = std::move(file_refs);
    Node& inserted = nodes.insert_or_assign(id, std::move(node)).first->second;

    for (uint64_t other : nearest) {
        append_unique(inserted.linked, other);
        if (auto it = nodes.find(other); it != nodes.end() && other != id)
            append_unique(it->second.linked, id);
    }
    return id;
}

std::optional<Node> Graph::delete_node(uint64_t id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return std::nullopt;
    Node removed = std::move(it->second);
    nodes.erase(it);
    for (auto& [key, node] : nodes) {
        std::erase(node.linked, id);
        if (node.prev == id) node.prev.reset();
        if (node.next == id) node.next.reset();
    }
    return removed;
}

bool Graph::set_file_refs(uint64_t id, std::vector<FileRef> file_refs) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return false;
    it->second.file_refs = std::move(file_refs);
    return true;
}

std::vector<uint64_t> insert_chunk_chain(Graph& graph, std::vector<EmbeddedChunk> chunks,
                                         const std::vector<std::string>& topics,
                                         const std::vector<FileRef>& file_refs,
                                         uint64_t link_count) {
    std::vector<uint64_t> ids;
    ids.reserve(chunks.size());
    for (auto& chunk : chunks) {
        uint64_t id = graph.add_node(std::move(chunk.embed), std::move(chunk.text), topics,
                                     file_refs, link_count);
        if (!ids.empty()) {
            uint64_t prev = ids.back();
            if (auto it = graph.nodes.find(prev); it != graph.nodes.end()) it->second.next = id;
            graph.nodes.at(id).prev = prev;
        }
        ids.push_back(id);
    }
    return ids;
}

}  // namespace ekke::vectordb
