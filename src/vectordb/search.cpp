// Similarity searches over the graph: each scans only the rows whose length matches the
// query (rows of another length are never scored) and copies out only the winners.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "vectordb/graph_access.hpp"
#include "vectordb/scan.hpp"
#include "vectordb/similarity.hpp"

namespace ekke::vectordb {

namespace {

struct Scored {
    uint64_t key;
    const NodeInfo* info;
    float score;
};

// The best `k` rows of the query's length, optionally only rows whose node passes `keep`.
template <class Filter>
std::vector<Scored> best(const Graph& g, std::span<const float> query, uint64_t k, Filter&& keep) {
    const RowBlock* block = GraphAccess::block_of_dim(g, query.size());
    if (!block || k == 0) return {};
    std::vector<RowScore> rows;
    if constexpr (std::is_same_v<std::decay_t<Filter>, std::nullptr_t>) {
        rows = top_rows(*block, query, k);
    } else {
        std::vector<uint32_t> chosen;
        for (const auto& [key, info] : g.nodes())
            if (info.dimension() == query.size() && keep(info))
                chosen.push_back(GraphAccess::row(info));
        std::sort(chosen.begin(), chosen.end());  // scan in memory order
        rows = top_rows(*block, query, k, &chosen);
    }
    std::vector<Scored> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        uint64_t key = block->key(r.row);
        out.push_back({key, &g.at(key), r.score});
    }
    return out;
}

std::vector<ScoredNode> copy_out(const Graph& g, const std::vector<Scored>& hits) {
    std::vector<ScoredNode> out;
    out.reserve(hits.size());
    for (const auto& h : hits) out.push_back({g.node(h.key), h.score});
    return out;
}

template <class N>
bool has_topic(const N& node, std::string_view topic) {
    return std::find(node.topics.begin(), node.topics.end(), topic) != node.topics.end();
}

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

namespace {
template <class N>
bool inference_rule(const N& node) {
    return has_topic(node, "inference") || node.context.starts_with("[INFERENCE:");
}
template <class N>
bool plan_rule(const N& node) {
    return has_topic(node, "plan") || node.context.starts_with("[PLAN:");
}
}  // namespace

bool is_inference_node(const NodeInfo& node) {
    return inference_rule(node);
}
bool is_inference_node(const Node& node) {
    return inference_rule(node);
}
bool is_plan_node(const NodeInfo& node) {
    return plan_rule(node);
}
bool is_plan_node(const Node& node) {
    return plan_rule(node);
}

std::vector<uint64_t> Graph::find_nearest_ids(std::span<const float> query, uint64_t n) const {
    std::vector<uint64_t> ids;
    for (const auto& s : best(*this, query, n, nullptr)) ids.push_back(s.key);
    return ids;
}

std::vector<ScoredNode> Graph::graph_search_node(std::span<const float> query, uint64_t k) const {
    return copy_out(*this, best(*this, query, k, nullptr));
}

std::vector<ScoredNode> Graph::search_inference_nodes(std::span<const float> query,
                                                      uint64_t k) const {
    return copy_out(*this,
                    best(*this, query, k, [](const NodeInfo& n) { return is_inference_node(n); }));
}

std::vector<ScoredNode> Graph::search_plan_nodes(std::span<const float> query, uint64_t k) const {
    return copy_out(*this,
                    best(*this, query, k, [](const NodeInfo& n) { return is_plan_node(n); }));
}

std::vector<SpreadHit> Graph::spread_search_node(std::span<const float> query, uint64_t k,
                                                 float threshold, uint64_t spread_n) const {
    auto ranked = best(*this, query, k, nullptr);
    // Ranked best first with NaN last, so the seeds are the prefix that reaches the threshold.
    auto cut = std::find_if(ranked.begin(), ranked.end(),
                            [&](const Scored& s) { return !(s.score >= threshold); });
    ranked.erase(cut, ranked.end());

    const float query_norm = vector_norm(query.data(), query.size());
    // Score of the node under `key`, or nothing when it is absent or of another length.
    auto score = [&](uint64_t key) -> std::optional<std::pair<const NodeInfo*, float>> {
        const NodeInfo* info = find(key);
        if (!info || info->dimension() != query.size()) return std::nullopt;
        return std::pair{info, score_row(GraphAccess::block(*this, *info), GraphAccess::row(*info),
                                         query, query_norm)};
    };

    std::vector<SpreadHit> out;
    std::unordered_set<uint64_t> visited;
    for (const auto& seed : ranked) {
        visited.insert(seed.key);
        out.push_back({node(seed.key), NodeRole::Seed, seed.score});
    }

    auto add_chunk_neighbour = [&](std::optional<uint64_t> id, NodeRole role) {
        if (!id || !visited.insert(*id).second) return;
        if (auto s = score(*id)) out.push_back({node(*id), role, s->second});
    };

    // Neighbours of one seed, ranked like scanned rows; `row` holds the position in `linked`.
    std::vector<RowScore> candidates;
    std::vector<uint64_t> candidate_keys;
    for (const auto& seed : ranked) {
        const NodeInfo& info = *seed.info;
        if (has_topic(info, "knowledge")) {
            add_chunk_neighbour(info.prev, NodeRole::Prev);
            add_chunk_neighbour(info.next, NodeRole::Next);
        }
        candidates.clear();
        candidate_keys.clear();
        for (uint64_t id : info.linked) {
            if (auto s = score(id)) {
                candidates.push_back({s->second, static_cast<uint32_t>(candidate_keys.size())});
                candidate_keys.push_back(id);
            }
        }
        size_t keep = static_cast<size_t>(std::min<uint64_t>(spread_n, candidates.size()));
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep),
                          candidates.end(), ranks_before);
        candidates.resize(keep);
        // Candidates already visited still count towards spread_n.
        for (const auto& c : candidates) {
            uint64_t id = candidate_keys[c.row];
            if (visited.insert(id).second) out.push_back({node(id), NodeRole::Linked, c.score});
        }
    }
    return out;
}

}  // namespace ekke::vectordb
