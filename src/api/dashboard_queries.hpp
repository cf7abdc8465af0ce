#pragma once
// Read-only views of the graph for the dashboard. Every function copies only node
// metadata (ids, text, topics, references, links, embedding length) out of the graph,
// never an embedding, and holds the graph read lock only while copying; reference
// checks against the files on disk run after the lock is released.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/locked.hpp"
#include "vectordb/file_ref.hpp"
#include "vectordb/graph.hpp"

namespace ekke::api {

using GraphHandle = Locked<vectordb::Graph>;

// "knowledge", "inference" or "plan".
std::string node_kind(const vectordb::Node& node);
std::string node_kind(const vectordb::NodeInfo& node);

// A node as listed: its text cut to a short preview, no embedding.
struct NodeSummary {
    uint64_t id = 0;
    std::string kind;
    std::string preview;
    std::vector<std::string> topics;
    size_t ref_count = 0;
    size_t dim = 0;
    nlohmann::json to_json() const;
};

struct NodePage {
    size_t total = 0;  // nodes matching the filter, across all pages
    std::vector<NodeSummary> items;
};

enum class NodeOrder { newest, oldest };

// What a listing keeps. `topic` matches a node's topic whatever its letter case; `kind` is
// "knowledge", "inference" or "plan".
struct NodeFilter {
    std::optional<std::string> topic;
    std::optional<std::string> words;
    std::optional<std::string> kind;
    NodeOrder order = NodeOrder::newest;
};

// Nodes by id (highest first for `newest`), `offset`/`limit` applied after filtering. With
// `words`, only the nodes whose text holds any of them, ranked by the keyword index (best
// first, equal scores by id); the order does not apply then.
NodePage list_nodes(const GraphHandle& graph, size_t offset, size_t limit,
                    const NodeFilter& filter);

struct TopicCount {
    std::string topic;  // the spelling of the lowest-id node carrying it
    size_t count = 0;   // nodes carrying it in any letter case
};

// Every topic with its node count, topics differing only in letter case counted as one;
// most used first, then by name.
std::vector<TopicCount> topic_counts(const GraphHandle& graph);

struct CheckedRef {
    vectordb::FileRef ref;
    vectordb::RefStatus status;
};

// "fresh", "STALE", "MISSING" or "unhashed".
std::string ref_state_name(vectordb::RefStatus status);
nlohmann::json checked_ref_json(const CheckedRef& checked);

struct NodeDetail {
    NodeSummary summary;
    std::string context;  // the whole text
    std::vector<CheckedRef> refs;
    std::optional<NodeSummary> prev, next;
    std::vector<NodeSummary> linked;
    nlohmann::json to_json() const;
};

std::optional<NodeDetail> node_detail(const GraphHandle& graph, uint64_t id);

struct StaleRef {
    uint64_t node_id = 0;
    std::string preview;
    CheckedRef checked;
};

// Every STALE or MISSING reference in the graph, by node id.
std::vector<StaleRef> stale_refs(const GraphHandle& graph);

struct GraphCounts {
    size_t nodes = 0, notes = 0, inferences = 0, plans = 0;
    size_t stale = 0, missing = 0;
    size_t dim = 0;                 // the embedding length most nodes have (0: empty graph)
    size_t other_dim_nodes = 0;     // nodes whose embedding length differs from `dim`
    std::map<size_t, size_t> dims;  // embedding length -> node count
};

GraphCounts graph_counts(const GraphHandle& graph);

// The nodes within `depth` hops (chunk chain and semantic links) of the seeds, at most
// `max_nodes` of them, with the edges between them: {"nodes": [...], "edges": [{"from",
// "to", "kind": "chain"|"link"}]}.
nlohmann::json neighbourhood(const GraphHandle& graph, const std::vector<uint64_t>& seeds,
                             size_t depth, size_t max_nodes);

// Search results as summaries: {"id", ..., "score", "role"?}.
nlohmann::json search_summaries(const std::vector<vectordb::ScoredNode>& hits);
nlohmann::json spread_summaries(const std::vector<vectordb::SpreadHit>& hits);

}  // namespace ekke::api
