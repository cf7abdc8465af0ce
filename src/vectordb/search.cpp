// Similarity searches over the graph.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "vectordb/graph.hpp"
#include "vectordb/similarity.hpp"

namespace ekke::vectordb {
namespace {

struct Scored {
    uint64_t id;  // the map key
    const Node* node;
    float score;
    size_t order;  // position in the scan, so ties keep scan order as a stable sort would
};

// Higher score first; NaN after every number (and equal to other NaNs); then scan order.
bool ranks_before(const Scored& x, const Scored& y) {
    bool xn = std::isnan(x.score), yn = std::isnan(y.score);
    if (xn != yn) return yn;
    if (!xn && x.score != y.score) return x.score > y.score;
    return x.order < y.order;
}

// Sorts the first `limit` items into place (the same items, in the same order, that a full
// stable sort would put there) and drops the rest.
void rank(std::vector<Scored>& items, uint64_t limit) {
    size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, items.size()));
    if (keep < items.size())
        std::partial_sort(items.begin(), items.begin() + static_cast<ptrdiff_t>(keep), items.end(),
                          ranks_before);
    else
        std::sort(items.begin(), items.end(), ranks_before);
    items.resize(keep);
}

// Score of a node against the query, or nothing when their lengths differ.
std::optional<float> score(const Node& node, std::span<const float> query) {
    if (node.embed.size() != query.size()) return std::nullopt;
    return cosine_similarity(node.embed.data(), query.data(), query.size());
}

constexpr size_t kPrefetchFloats = 256;  // 1 KiB

template <class Filter>
std::vector<Scored> score_all(const Graph& g, std::span<const float> query, Filter&& keep) {
    std::vector<Scored> out;
    out.reserve(g.nodes.size());
    for (auto it = g.nodes.begin(); it != g.nodes.end(); ++it) {
        // Each embedding is its own allocation, so the hardware prefetcher loses the stream at
        // every node; start fetching the head of the next node's vector while this one is scored.
        if (auto next = std::next(it); next != g.nodes.end()) {
            const auto& e = next->second.embed;
            for (size_t off = 0; off < e.size() && off < kPrefetchFloats; off += 16)
                __builtin_prefetch(e.data() + off);
        }
        const auto& [id, node] = *it;
        if (!keep(node)) continue;
        if (auto s = score(node, query)) out.push_back({id, &node, *s, out.size()});
    }
    return out;
}

std::vector<ScoredNode> top_k(std::vector<Scored> items, uint64_t k) {
    rank(items, k);
    std::vector<ScoredNode> out;
    out.reserve(items.size());
    for (const auto& s : items) out.push_back({*s.node, s.score});
    return out;
}

bool has_topic(const Node& node, std::string_view topic) {
    return std::find(node.topics.begin(), node.topics.end(), topic) != node.topics.end();
}

constexpr auto kAll = [](const Node&) { return true; };

}  // namespace

std::string_view role_name(NodeRole role) {
    switch (role) {
        case NodeRole::Seed:
            return "seed";
        case NodeRole::Prev:
            return "prev";
        case NodeRole::Next:
            return "next";
        case NodeRole::Linked:
            return "linked";
    }
    return "seed";
}

bool is_inference_node(const Node& node) {
    return has_topic(node, "inference") || node.context.starts_with("[INFERENCE:");
}

bool is_plan_node(const Node& node) {
    return has_topic(node, "plan") || node.context.starts_with("[PLAN:");
}

std::vector<uint64_t> Graph::find_nearest_ids(std::span<const float> query, uint64_t n) const {
    auto items = score_all(*this, query, kAll);
    rank(items, n);
    std::vector<uint64_t> ids;
    ids.reserve(items.size());
    for (const auto& s : items) ids.push_back(s.id);
    return ids;
}

std::vector<ScoredNode> Graph::graph_search_node(std::span<const float> query, uint64_t k) const {
    if (k == 0) return {};
    return top_k(score_all(*this, query, kAll), k);
}

std::vector<ScoredNode> Graph::search_inference_nodes(std::span<const float> query,
                                                      uint64_t k) const {
    if (k == 0) return {};
    return top_k(score_all(*this, query, is_inference_node), k);
}

std::vector<ScoredNode> Graph::search_plan_nodes(std::span<const float> query, uint64_t k) const {
    if (k == 0) return {};
    return top_k(score_all(*this, query, is_plan_node), k);
}

std::vector<SpreadHit> Graph::spread_search_node(std::span<const float> query, uint64_t k,
                                                 float threshold, uint64_t spread_n) const {
    if (k == 0) return {};
    auto ranked = score_all(*this, query, kAll);
    rank(ranked, k);
    // Ranked best first with NaN last, so the seeds are the prefix that reaches the threshold.
    auto cut = std::find_if(ranked.begin(), ranked.end(),
                            [&](const Scored& s) { return !(s.score >= threshold); });
    ranked.erase(cut, ranked.end());

    std::vector<SpreadHit> out;
    std::unordered_set<uint64_t> visited;
    for (const auto& seed : ranked) {
        visited.insert(seed.id);
        out.push_back({*seed.node, NodeRole::Seed, seed.score});
    }

    auto add_chunk_neighbour = [&](std::optional<uint64_t> id, NodeRole role) {
        if (!id || !visited.insert(*id).second) return;
        auto it = nodes.find(*id);
        if (it == nodes.end()) return;
        if (auto s = score(it->second, query)) out.push_back({it->second, role, *s});
    };

    std::vector<Scored> candidates;
    for (const auto& seed : ranked) {
        const Node& node = *seed.node;
        if (has_topic(node, "knowledge")) {
            add_chunk_neighbour(node.prev, NodeRole::Prev);
            add_chunk_neighbour(node.next, NodeRole::Next);
        }
        candidates.clear();
        for (uint64_t id : node.linked) {
            auto it = nodes.find(id);
            if (it == nodes.end()) continue;
            if (auto s = score(it->second, query))
                candidates.push_back({id, &it->second, *s, candidates.size()});
        }
        rank(candidates, spread_n);
        // Candidates already visited still count towards spread_n.
        for (const auto& c : candidates) {
            if (visited.insert(c.id).second) out.push_back({*c.node, NodeRole::Linked, c.score});
        }
    }
    return out;
}

}  // namespace ekke::vectordb
