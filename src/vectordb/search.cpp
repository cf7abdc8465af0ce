// Similarity searches over the graph: each scans only the row blocks of the query's length
// in the searched spaces (other rows are never scored) and copies out only the winners.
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

// A row of one block with its score. Ranked like scanned rows (score, then row), then by
// block: a total order, so merged results do not depend on how blocks are laid out.
struct BlockRow {
    RowScore r;
    uint32_t block;
};

bool block_row_before(const BlockRow& a, const BlockRow& b) {
    if (ranks_before(a.r, b.r)) return true;
    if (ranks_before(b.r, a.r)) return false;
    return a.block < b.block;
}

// The best `k` rows of the query's length in `scope`, optionally only rows whose node
// passes `keep`.
template <class Filter>
std::vector<Scored> best(const Graph& g, std::span<const float> query, uint64_t k, SpaceScope scope,
                         Filter&& keep) {
    if (k == 0) return {};
    std::vector<uint32_t> which = GraphAccess::blocks_in_scope(g, query.size(), scope);
    if (which.empty()) return {};
    constexpr bool filtered = !std::is_same_v<std::decay_t<Filter>, std::nullptr_t>;
    std::vector<std::vector<uint32_t>> chosen(filtered ? which.size() : 0);
    if constexpr (filtered) {
        for (const auto& [key, info] : g.nodes()) {
            auto at = std::find(which.begin(), which.end(), GraphAccess::block_index(info));
            if (at != which.end() && keep(info))
                chosen[static_cast<size_t>(at - which.begin())].push_back(GraphAccess::row(info));
        }
        for (auto& rows : chosen) std::sort(rows.begin(), rows.end());  // scan in memory order
    }
    std::vector<BlockRow> rows;
    for (size_t i = 0; i < which.size(); ++i) {
        const RowBlock& block = GraphAccess::block_at(g, which[i]);
        for (const auto& r : top_rows(block, query, k, filtered ? &chosen[i] : nullptr))
            rows.push_back({r, which[i]});
    }
    if (which.size() > 1) {
        std::sort(rows.begin(), rows.end(), block_row_before);
        if (rows.size() > k) rows.resize(static_cast<size_t>(k));
    }
    std::vector<Scored> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        uint64_t key = GraphAccess::block_at(g, r.block).key(r.r.row);
        out.push_back({key, &g.at(key), r.r.score});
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

std::vector<uint64_t> Graph::find_nearest_ids(std::span<const float> query, uint64_t n,
                                              SpaceScope scope) const {
    std::vector<uint64_t> ids;
    for (const auto& s : best(*this, query, n, scope, nullptr)) ids.push_back(s.key);
    return ids;
}

std::vector<ScoredNode> Graph::graph_search_node(std::span<const float> query, uint64_t k,
                                                 SpaceScope scope) const {
    return copy_out(*this, best(*this, query, k, scope, nullptr));
}

std::vector<ScoredNode> Graph::search_inference_nodes(std::span<const float> query, uint64_t k,
                                                      SpaceScope scope) const {
    return copy_out(*this, best(*this, query, k, scope,
                                [](const NodeInfo& n) { return is_inference_node(n); }));
}

std::vector<ScoredNode> Graph::search_plan_nodes(std::span<const float> query, uint64_t k,
                                                 SpaceScope scope) const {
    return copy_out(
        *this, best(*this, query, k, scope, [](const NodeInfo& n) { return is_plan_node(n); }));
}

std::vector<SpreadHit> Graph::spread_search_node(std::span<const float> query, uint64_t k,
                                                 float threshold, uint64_t spread_n,
                                                 SpaceScope scope) const {
    auto ranked = best(*this, query, k, scope, nullptr);
    // Ranked best first with NaN last, so the seeds are the prefix that reaches the threshold.
    auto cut = std::find_if(ranked.begin(), ranked.end(),
                            [&](const Scored& s) { return !(s.score >= threshold); });
    ranked.erase(cut, ranked.end());

    const float query_norm = vector_norm(query.data(), query.size());
    // Score of the node under `key`, or nothing when it is absent, of another length or
    // out of scope.
    auto score = [&](uint64_t key) -> std::optional<std::pair<const NodeInfo*, float>> {
        const NodeInfo* info = find(key);
        if (!info || info->dimension() != query.size() || !scope.takes(space_of(*info)))
            return std::nullopt;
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
