#include "api/dashboard_queries.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "mcp/format.hpp"
#include "util/json_num.hpp"
#include "util/utf8.hpp"

namespace ekke::api {

namespace {

using nlohmann::json;
using vectordb::Node;

constexpr size_t kPreviewBytes = 160;

template <class N>
NodeSummary summary_with_dim(const N& node, size_t dim) {
    return NodeSummary{node.id,
                       node_kind(node),
                       std::string(mcp::cut_at_char_boundary(node.context, kPreviewBytes)),
                       node.topics,
                       node.file_refs.size(),
                       dim};
}

NodeSummary summarize(const Node& node) {
    return summary_with_dim(node, node.embed.size());
}
NodeSummary summarize(const vectordb::NodeInfo& node) {
    return summary_with_dim(node, node.dimension());
}

std::optional<NodeSummary> summary_of(const vectordb::Graph& g, std::optional<uint64_t> id) {
    if (!id) return std::nullopt;
    const vectordb::NodeInfo* node = g.find(*id);
    if (!node) return std::nullopt;
    return summarize(*node);
}

// The references of every node that has any, copied under the lock.
struct NodeRefs {
    uint64_t id;
    std::string preview;
    std::vector<vectordb::FileRef> refs;
};

std::vector<NodeRefs> copy_all_refs(const GraphHandle& graph) {
    std::vector<NodeRefs> out;
    auto g = graph.read();
    for (const auto& [id, node] : g->nodes())
        if (!node.file_refs.empty())
            out.push_back({id, std::string(mcp::cut_at_char_boundary(node.context, kPreviewBytes)),
                           node.file_refs});
    return out;
}

}  // namespace

namespace {
template <class N>
std::string kind_of(const N& node) {
    if (vectordb::is_inference_node(node)) return "inference";
    if (vectordb::is_plan_node(node)) return "plan";
    return "knowledge";
}
}  // namespace

std::string node_kind(const Node& node) {
    return kind_of(node);
}
std::string node_kind(const vectordb::NodeInfo& node) {
    return kind_of(node);
}

json NodeSummary::to_json() const {
    return {{"id", id},         {"kind", kind},           {"preview", preview},
            {"topics", topics}, {"ref_count", ref_count}, {"dim", dim}};
}

NodePage list_nodes(const GraphHandle& graph, size_t offset, size_t limit,
                    const NodeFilter& filter) {
    NodePage page;
    std::optional<std::string> topic;
    if (filter.topic) topic = utf8::lower_ascii(*filter.topic);
    auto g = graph.read();
    auto keep = [&](const vectordb::NodeInfo& node) {
        if (filter.kind && kind_of(node) != *filter.kind) return false;
        return !topic || std::ranges::any_of(node.topics, [&](const std::string& t) {
            return utf8::lower_ascii(t) == *topic;
        });
    };
    if (filter.words) {
        // Every match, ranked, so that the other filters and the paging apply to the whole list.
        std::vector<uint64_t> ranked;
        for (const auto& hit : g->keywords().search(*filter.words, g->size()))
            if (keep(g->at(hit.key))) ranked.push_back(hit.key);
        page.total = ranked.size();
        for (size_t i = offset; i < ranked.size() && i - offset < limit; ++i)
            page.items.push_back(summarize(g->at(ranked[i])));
        return page;
    }
    std::vector<uint64_t> ids;
    ids.reserve(g->size());
    for (const auto& [id, node] : g->nodes())
        if (keep(node)) ids.push_back(id);
    page.total = ids.size();
    if (offset >= ids.size()) return page;
    size_t end = offset + std::min(limit, ids.size() - offset);
    // Only the requested page needs ordering.
    auto page_sort = [&](auto cmp) {
        std::ranges::nth_element(ids, ids.begin() + static_cast<std::ptrdiff_t>(offset), cmp);
        std::partial_sort(ids.begin() + static_cast<std::ptrdiff_t>(offset),
                          ids.begin() + static_cast<std::ptrdiff_t>(end), ids.end(), cmp);
    };
    if (filter.order == NodeOrder::newest)
        page_sort(std::greater<uint64_t>{});
    else
        page_sort(std::less<uint64_t>{});
    for (size_t i = offset; i < end; ++i) page.items.push_back(summarize(g->at(ids[i])));
    return page;
}

std::vector<TopicCount> topic_counts(const GraphHandle& graph) {
    std::map<std::string, std::pair<uint64_t, TopicCount>> by_key;  // lower case -> (id, count)
    {
        auto g = graph.read();
        for (const auto& [id, node] : g->nodes()) {
            std::unordered_set<std::string> seen;  // a topic listed twice on one node counts once
            for (const auto& t : node.topics) {
                std::string key = utf8::lower_ascii(t);
                if (!seen.insert(key).second) continue;
                auto [it, fresh] = by_key.try_emplace(key, id, TopicCount{t, 0});
                if (!fresh && id < it->second.first)
                    it->second = {id, {t, it->second.second.count}};
                ++it->second.second.count;
            }
        }
    }
    std::vector<TopicCount> out;
    out.reserve(by_key.size());
    for (auto& [key, entry] : by_key) out.push_back(std::move(entry.second));
    std::ranges::stable_sort(
        out, [](const TopicCount& a, const TopicCount& b) { return a.count > b.count; });
    return out;
}

std::string ref_state_name(vectordb::RefStatus status) {
    switch (status) {
        case vectordb::RefStatus::Fresh:
            return "fresh";
        case vectordb::RefStatus::Stale:
            return "STALE";
        case vectordb::RefStatus::Missing:
            return "MISSING";
        case vectordb::RefStatus::NoHash:
            return "unhashed";
    }
    return "unhashed";
}

json checked_ref_json(const CheckedRef& checked) {
    json out = json(vectordb::file_ref_to_json(checked.ref));
    out["state"] = ref_state_name(checked.status);
    out["label"] = vectordb::format_ref(checked.ref, checked.status);
    return out;
}

json NodeDetail::to_json() const {
    json out = summary.to_json();
    out["context"] = context;
    json refs_json = json::array();
    for (const auto& r : refs) refs_json.push_back(checked_ref_json(r));
    out["refs"] = std::move(refs_json);
    out["prev"] = prev ? prev->to_json() : json(nullptr);
    out["next"] = next ? next->to_json() : json(nullptr);
    json linked_json = json::array();
    for (const auto& l : linked) linked_json.push_back(l.to_json());
    out["linked"] = std::move(linked_json);
    return out;
}

std::optional<NodeDetail> node_detail(const GraphHandle& graph, uint64_t id) {
    NodeDetail detail;
    std::vector<vectordb::FileRef> refs;
    {
        auto g = graph.read();
        const vectordb::NodeInfo* found = g->find(id);
        if (!found) return std::nullopt;
        const vectordb::NodeInfo& node = *found;
        detail.summary = summarize(node);
        detail.context = node.context;
        refs = node.file_refs;
        detail.prev = summary_of(*g, node.prev);
        detail.next = summary_of(*g, node.next);
        for (uint64_t l : node.linked)
            if (auto s = summary_of(*g, l)) detail.linked.push_back(std::move(*s));
    }
    vectordb::StalenessChecker checker;
    checker.expect(refs);
    for (auto& ref : refs) {
        auto status = checker.check(ref);
        detail.refs.push_back({std::move(ref), status});
    }
    return detail;
}

std::vector<StaleRef> stale_refs(const GraphHandle& graph) {
    auto all = copy_all_refs(graph);
    std::ranges::sort(all, {}, &NodeRefs::id);
    // Announced first, so each file is read once for all the ranges it holds.
    vectordb::StalenessChecker checker;
    for (const auto& node : all) checker.expect(node.refs);
    std::vector<StaleRef> out;
    for (auto& node : all)
        for (auto& ref : node.refs) {
            auto status = checker.check(ref);
            if (status == vectordb::RefStatus::Stale || status == vectordb::RefStatus::Missing)
                out.push_back({node.id, node.preview, {std::move(ref), status}});
        }
    return out;
}

GraphCounts graph_counts(const GraphHandle& graph) {
    GraphCounts counts;
    std::vector<vectordb::FileRef> refs;
    {
        // One pass under the lock; only the references are copied, to be checked after it.
        auto g = graph.read();
        counts.nodes = g->size();
        for (const auto& [id, node] : g->nodes()) {
            if (vectordb::is_inference_node(node))
                ++counts.inferences;
            else if (vectordb::is_plan_node(node))
                ++counts.plans;
            else
                ++counts.notes;
            ++counts.dims[node.dimension()];
            refs.insert(refs.end(), node.file_refs.begin(), node.file_refs.end());
        }
    }
    size_t best = 0;
    for (const auto& [dim, n] : counts.dims)
        if (n > best) best = n, counts.dim = dim;
    counts.other_dim_nodes = counts.nodes - best;
    vectordb::StalenessChecker checker;
    checker.expect(refs);
    for (const auto& ref : refs) {
        auto status = checker.check(ref);
        if (status == vectordb::RefStatus::Stale) ++counts.stale;
        if (status == vectordb::RefStatus::Missing) ++counts.missing;
    }
    return counts;
}

json neighbourhood(const GraphHandle& graph, const std::vector<uint64_t>& seeds, size_t depth,
                   size_t max_nodes) {
    json nodes = json::array(), edges = json::array();
    auto g = graph.read();
    std::unordered_set<uint64_t> seen;
    std::deque<std::pair<uint64_t, size_t>> todo;
    for (uint64_t id : seeds)
        if (g->contains(id) && seen.size() < max_nodes && seen.insert(id).second)
            todo.emplace_back(id, 0);
    std::vector<uint64_t> order;
    while (!todo.empty()) {
        auto [id, d] = todo.front();
        todo.pop_front();
        order.push_back(id);
        if (d >= depth) continue;
        const vectordb::NodeInfo& node = g->at(id);
        std::vector<uint64_t> next_ids(node.linked);
        if (node.prev) next_ids.push_back(*node.prev);
        if (node.next) next_ids.push_back(*node.next);
        for (uint64_t n : next_ids)
            if (seen.size() < max_nodes && g->contains(n) && seen.insert(n).second)
                todo.emplace_back(n, d + 1);
    }
    for (uint64_t id : order) {
        const vectordb::NodeInfo& node = g->at(id);
        json summary = summarize(node).to_json();
        summary["seed"] = std::ranges::find(seeds, id) != seeds.end();
        nodes.push_back(std::move(summary));
        if (node.next && seen.contains(*node.next))
            edges.push_back({{"from", id}, {"to", *node.next}, {"kind", "chain"}});
        for (uint64_t l : node.linked) {
            // Links are two-way; draw each pair once, and not on top of a chain edge.
            if (!seen.contains(l) || l < id) continue;
            bool chained = node.next == l || node.prev == l;
            if (!chained) edges.push_back({{"from", id}, {"to", l}, {"kind", "link"}});
        }
    }
    return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

json search_summaries(const std::vector<vectordb::ScoredNode>& hits) {
    json out = json::array();
    for (const auto& hit : hits) {
        json s = summarize(hit.node).to_json();
        s["score"] = jsonnum::f32_widened(hit.score);
        out.push_back(std::move(s));
    }
    return out;
}

json spread_summaries(const std::vector<vectordb::SpreadHit>& hits) {
    json out = json::array();
    for (const auto& hit : hits) {
        json s = summarize(hit.node).to_json();
        s["score"] = jsonnum::f32_widened(hit.score);
        s["role"] = vectordb::role_name(hit.role);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace ekke::api
