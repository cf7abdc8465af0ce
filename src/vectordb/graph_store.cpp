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

// The span views the node's row inside its block, so a later insert or erase can move or overwrite
// that row; an absent key gives an empty span.
std::span<const float> Graph::embedding(uint64_t key) const {
    const NodeInfo* info = find(key);
    if (!info) return {};
    return blocks_[info->block_].vector(info->row_);
}

// A copy of the node with its embedding copied out of the row block; `nodes_.at` throws
// std::out_of_range for an absent key.
Node Graph::node(uint64_t key) const {
    const NodeInfo& info = nodes_.at(key);
    auto embed = blocks_[info.block_].vector(info.row_);
    return Node{info.id,        {embed.begin(), embed.end()},
                info.context,   info.topics,
                info.file_refs, info.next,
                info.prev,      info.linked};
}

// A block holds rows of one length within one space, so 384 floats in space 1 and 384 floats of
// unknown origin go to two blocks. The scan is linear in the number of blocks, and the limit keeps
// every block index within the uint32_t stored in a node.
uint32_t Graph::block_for(SpaceId space, size_t dim) {
    for (size_t b = 0; b < blocks_.size(); ++b)
        if (blocks_[b].dim() == dim && block_space_[b] == space) return static_cast<uint32_t>(b);
    if (blocks_.size() >= std::numeric_limits<uint32_t>::max())
        throw std::length_error("too many distinct embedding lengths");
    blocks_.emplace_back(dim);
    block_space_.push_back(space);
    return static_cast<uint32_t>(blocks_.size() - 1);
}

// Space ids count from 1: the space at index 0 of `spaces_` is id 1, matching `space(id)` below.
std::optional<SpaceId> Graph::find_space(const EmbeddingSpace& space) const {
    for (size_t i = 0; i < spaces_.size(); ++i)
        if (spaces_[i] == space) return static_cast<SpaceId>(i + 1);
    return std::nullopt;
}

// Adding a space the graph already has returns its id. The journal keeps the list as it was before
// the first addition only, which is what an undo restores.
SpaceId Graph::add_space(const EmbeddingSpace& space) {
    if (auto found = find_space(space)) return *found;
    if (spaces_.size() >= kMaxSpaceId) throw std::length_error("too many embedding spaces");
    if (journal_.journal && !journal_.journal->spaces_before)
        journal_.journal->spaces_before = spaces_;
    spaces_.push_back(space);
    return static_cast<SpaceId>(spaces_.size());
}

// A space the graph never recorded can only match vectors of unknown origin.
SpaceScope Graph::scope_for(const EmbeddingSpace& space) const {
    auto found = find_space(space);
    return found ? SpaceScope::of(*found) : SpaceScope::unknown_only();
}

// A node's space is not stored with it; it is the space of the block holding its row.
SpaceId Graph::space_of(const NodeInfo& node) const {
    return block_space_[node.block_];
}

const EmbeddingSpace* Graph::space(SpaceId id) const {
    if (id == kUnknownSpace || id > spaces_.size()) return nullptr;
    return &spaces_[id - 1];
}

// Blocks emptied by removals are skipped; the result is ordered by space, then by length.
std::vector<SpaceCount> Graph::space_counts() const {
    std::vector<SpaceCount> out;
    for (size_t b = 0; b < blocks_.size(); ++b)
        if (blocks_[b].size() > 0)
            out.push_back({block_space_[b], blocks_[b].dim(), blocks_[b].size()});
    std::sort(out.begin(), out.end(), [](const SpaceCount& a, const SpaceCount& b) {
        return std::pair(a.space, a.dim) < std::pair(b.space, b.dim);
    });
    return out;
}

// The whole graph is journaled first, since every block is rebuilt and per-key images could not
// undo that.
void Graph::forget_spaces() {
    touch_all();
    ++version_;
    std::vector<RowBlock> old = std::move(blocks_);
    std::vector<SpaceId> old_space = std::move(block_space_);
    blocks_.clear();
    block_space_.clear();
    spaces_.clear();
    // Unknown blocks keep their rows in place; the rows of the others are appended to them.
    std::vector<uint32_t> kept_as(old.size());
    for (size_t b = 0; b < old.size(); ++b) {
        if (old_space[b] != kUnknownSpace) continue;
        kept_as[b] = static_cast<uint32_t>(blocks_.size());
        blocks_.push_back(std::move(old[b]));
        block_space_.push_back(kUnknownSpace);
    }
    // For example, blocks (space 1, 384) and (unknown, 384) end as a single unknown block of 384,
    // where the space-1 rows follow the rows already there. Texts are unchanged, so the keyword
    // index is left alone.
    for (auto& [key, info] : nodes_) {
        uint32_t b = info.block_;
        if (old_space[b] == kUnknownSpace) {
            info.block_ = kept_as[b];
            continue;
        }
        uint32_t target = block_for(kUnknownSpace, info.dim_);
        info.row_ = blocks_[target].append(key, old[b].row(info.row_));
        info.block_ = target;
    }
}

// Only the first image of each key is kept; a key absent at that point is recorded without a node,
// so undo erases it.
void Graph::touch(uint64_t key) {
    ChangeJournal* j = journal_.journal;
    if (!j || j->whole_before || j->touched.contains(key)) return;
    ChangeJournal::Before before;
    if (auto it = nodes_.find(key); it != nodes_.end()) {
        before.node = node(key);
        before.space = space_of(it->second);
    }
    j->touched.emplace(key, std::move(before));
}

void Graph::touch_all() {
    ChangeJournal* j = journal_.journal;
    if (!j || j->whole_before) return;
    // Nodes touched so far go back to their first images, then the copy holds the rest.
    j->undo_into_copy(*this);
}

// The journal is detached while restoring so that the put and erase calls below are not recorded
// into it, then reattached.
void ChangeJournal::undo(Graph& g) {
    ChangeJournal* running = g.journal_.journal;
    g.journal_.journal = nullptr;
    if (whole_before) {
        g = std::move(*whole_before);
    } else {
        for (auto& [key, before] : touched) {
            if (before.node)
                g.put(key, std::move(*before.node), before.space);
            else
                g.erase(key);
        }
        if (spaces_before) g.spaces_ = std::move(*spaces_before);
    }
    touched.clear();
    spaces_before.reset();
    whole_before.reset();
    g.journal_.journal = running;
}

// The copy is rolled back to the state at the journal's start and kept whole; a later undo then
// replaces the graph with it.
void ChangeJournal::undo_into_copy(const Graph& g) {
    auto copy = std::make_unique<Graph>(g);
    undo(*copy);
    whole_before = std::move(copy);
}

// `largest_` is reset when the largest key is erased and is recomputed here by a full scan only
// when asked.
void Graph::refresh_largest() {
    if (largest_ || nodes_.empty()) return;
    uint64_t largest = 0;
    for (const auto& [key, node] : nodes_) largest = std::max(largest, key);
    largest_ = largest;
}

// Removing a row can move another row into its place; the key of that moved row is returned, and
// its node is pointed at the freed row.
void Graph::release_row(const NodeInfo& info) {
    if (auto moved = blocks_[info.block_].remove(info.row_)) nodes_.at(*moved).row_ = info.row_;
}

// The journal image is taken before anything changes. While `largest_` is reset it stays unset
// here, since a new key says nothing about the keys already stored.
NodeInfo& Graph::insert(uint64_t key, NodeInfo info, const float* embed, size_t dim,
                        SpaceId space) {
    touch(key);
    ++version_;
    if (nodes_.empty())
        largest_ = key;
    else if (largest_)
        largest_ = std::max(*largest_, key);
    // Fetched before the node changes, so that a deferred index is first built from the old texts
    // and then updated.
    KeywordIndex& keywords = keywords_for_change();
    // A node stored again with the same text (a new embedding) keeps its keyword entry.
    bool same_text = false;
    if (auto it = nodes_.find(key); it != nodes_.end()) {
        same_text = it->second.context == info.context;
        if (!same_text) keywords.remove(key, it->second.context);
        // The old row is released before the new one is appended, so the old row is not counted in
        // its block while the new row is placed.
        release_row(it->second);
        nodes_.erase(it);
    }
    info.dim_ = dim;
    info.block_ = block_for(space, dim);
    info.row_ = blocks_[info.block_].append(key, embed);
    if (!same_text) keywords.add(key, info.context);
    return nodes_.insert_or_assign(key, std::move(info)).first->second;
}

void Graph::put(uint64_t key, Node node, SpaceId space) {
    NodeInfo info;
    info.id = node.id;
    info.context = std::move(node.context);
    info.topics = std::move(node.topics);
    info.file_refs = std::move(node.file_refs);
    info.next = node.next;
    info.prev = node.prev;
    info.linked = std::move(node.linked);
    insert(key, std::move(info), node.embed.data(), node.embed.size(), space);
}

void Graph::put(Node node, SpaceId space) {
    uint64_t key = node.id;
    put(key, std::move(node), space);
}

bool Graph::erase(uint64_t key) {
    auto it = nodes_.find(key);
    if (it == nodes_.end()) return false;
    touch(key);
    ++version_;
    if (largest_ == key) largest_.reset();
    keywords_for_change().remove(key, it->second.context);
    release_row(it->second);
    nodes_.erase(it);
    return true;
}

// Every key is journaled through a whole copy.
void Graph::clear() {
    touch_all();
    ++version_;
    largest_.reset();
    nodes_.clear();
    blocks_.clear();
    block_space_.clear();
    spaces_.clear();
    // An empty index is the whole index of an empty graph: nothing is left to build.
    keywords_.index.clear();
    keywords_.ready.store(true, std::memory_order_release);
}

size_t Graph::embedding_bytes() const {
    size_t bytes = 0;
    for (const auto& b : blocks_) bytes += b.capacity_bytes();
    return bytes;
}

// The index is rebuilt from all texts on the next `built_keywords` call.
void Graph::defer_keywords() {
    keywords_.index.clear();
    keywords_.ready.store(false, std::memory_order_release);
}

// Locked only when the index is not ready; the ready flag is rechecked under the lock.
const KeywordIndex& Graph::built_keywords() const {
    if (keywords_ready()) return keywords_.index;
    std::scoped_lock lock(keywords_.building);
    // Another holder may have built it while this one waited.
    if (!keywords_.ready.load(std::memory_order_relaxed)) {
        // The texts cannot change meanwhile: every holder of the graph lock only reads.
        std::vector<std::pair<uint64_t, std::string_view>> docs;
        docs.reserve(nodes_.size());
        for (const auto& [key, info] : nodes_) docs.emplace_back(key, info.context);
        keywords_.index.rebuild(docs);
        keywords_.ready.store(true, std::memory_order_release);
    }
    return keywords_.index;
}

// Forces a deferred build, so that incremental changes apply to a complete index.
KeywordIndex& Graph::keywords_for_change() {
    (void)built_keywords();
    return keywords_.index;
}

// Each hit is returned as a full node copy, embedding included.
std::vector<ScoredNode> Graph::keyword_search(std::string_view query, uint64_t k) const {
    std::vector<ScoredNode> out;
    for (const auto& hit : built_keywords().search(query, k))
        out.push_back({node(hit.key), hit.score});
    return out;
}

}  // namespace ekke::vectordb
