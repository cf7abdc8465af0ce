// The graph's storage: metadata by key, embeddings in row blocks grouped by length.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "vectordb/graph.hpp"

namespace ekke::vectordb {

const NodeInfo* Graph::find(uint64_t key) const {
    auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : &it->second;
}

std::span<const float> Graph::embedding(uint64_t key) const {
    const NodeInfo* info = find(key);
    if (!info) return {};
    return blocks_[info->block_].vector(info->row_);
}

Node Graph::node(uint64_t key) const {
    const NodeInfo& info = nodes_.at(key);
    auto embed = blocks_[info.block_].vector(info.row_);
    return Node{info.id,        {embed.begin(), embed.end()},
                info.context,   info.topics,
                info.file_refs, info.next,
                info.prev,      info.linked};
}

uint32_t Graph::block_for(size_t dim) {
    for (size_t b = 0; b < blocks_.size(); ++b)
        if (blocks_[b].dim() == dim) return static_cast<uint32_t>(b);
    if (blocks_.size() >= std::numeric_limits<uint32_t>::max())
        throw std::length_error("too many distinct embedding lengths");
    blocks_.emplace_back(dim);
    return static_cast<uint32_t>(blocks_.size() - 1);
}

void Graph::refresh_largest() {
    if (largest_ || nodes_.empty()) return;
    uint64_t largest = 0;
    for (const auto& [key, node] : nodes_) largest = std::max(largest, key);
    largest_ = largest;
}

void Graph::release_row(const NodeInfo& info) {
    if (auto moved = blocks_[info.block_].remove(info.row_)) nodes_.at(*moved).row_ = info.row_;
}

NodeInfo& Graph::insert(uint64_t key, NodeInfo info, const float* embed, size_t dim) {
    ++version_;
    if (nodes_.empty())
        largest_ = key;
    else if (largest_)
        largest_ = std::max(*largest_, key);
    if (auto it = nodes_.find(key); it != nodes_.end()) {
        keywords_.remove(key, it->second.context);
        release_row(it->second);
        nodes_.erase(it);
    }
    info.dim_ = dim;
    info.block_ = block_for(dim);
    info.row_ = blocks_[info.block_].append(key, embed);
    keywords_.add(key, info.context);
    return nodes_.insert_or_assign(key, std::move(info)).first->second;
}

void Graph::put(uint64_t key, Node node) {
    NodeInfo info;
    info.id = node.id;
    info.context = std::move(node.context);
    info.topics = std::move(node.topics);
    info.file_refs = std::move(node.file_refs);
    info.next = node.next;
    info.prev = node.prev;
    info.linked = std::move(node.linked);
    insert(key, std::move(info), node.embed.data(), node.embed.size());
}

void Graph::put(Node node) {
    uint64_t key = node.id;
    put(key, std::move(node));
}

bool Graph::erase(uint64_t key) {
    auto it = nodes_.find(key);
    if (it == nodes_.end()) return false;
    ++version_;
    if (largest_ == key) largest_.reset();
    keywords_.remove(key, it->second.context);
    release_row(it->second);
    nodes_.erase(it);
    return true;
}

void Graph::clear() {
    ++version_;
    largest_.reset();
    nodes_.clear();
    blocks_.clear();
    keywords_.clear();
}

size_t Graph::embedding_bytes() const {
    size_t bytes = 0;
    for (const auto& b : blocks_) bytes += b.capacity_bytes();
    return bytes;
}

void Graph::rebuild_keywords() {
    std::vector<std::pair<uint64_t, std::string_view>> docs;
    docs.reserve(nodes_.size());
    for (const auto& [key, info] : nodes_) docs.emplace_back(key, info.context);
    keywords_.rebuild(docs);
}

std::vector<ScoredNode> Graph::keyword_search(std::string_view query, uint64_t k) const {
    std::vector<ScoredNode> out;
    for (const auto& hit : keywords_.search(query, k)) out.push_back({node(hit.key), hit.score});
    return out;
}

}  // namespace ekke::vectordb
