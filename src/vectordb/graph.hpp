#pragma once
// The knowledge graph of one project: a map from node id to node, with its file
// format, the operations that change it and the similarity searches over it.
// Graph has no lock of its own; callers hold the shared graph lock around every call.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"
#include "vectordb/node.hpp"

namespace ekke::vectordb {

// Why a node is in a spread-search result.
enum class NodeRole { Seed, Prev, Next, Linked };

// "seed", "prev", "next", "linked".
std::string_view role_name(NodeRole role);

// A search result: a copy of the node and its cosine similarity to the query.
struct ScoredNode {
    Node node;
    float score;
};

struct SpreadHit {
    Node node;
    NodeRole role;
    float score;
};

// Topic "inference" or a context starting with "[INFERENCE:" (both case-sensitive).
bool is_inference_node(const Node& node);
// Topic "plan" or a context starting with "[PLAN:".
bool is_plan_node(const Node& node);

struct Graph {
    // Iteration order is unspecified; every search sorts its results explicitly.
    std::unordered_map<uint64_t, Node> nodes;

    // Reads a graph file in the current layout or one of the two older ones
    // (older layouts are migrated in memory, not written back).
    static Result<Graph> load_db(const std::filesystem::path& path);

    // Writes the whole graph in the current layout. The file is replaced atomically,
    // so a failed write leaves the previous file intact.
    Status save_db(const std::filesystem::path& path) const;

    // ---- similarity searches (read-only; results best first) ----
    //
    // Every search ranks by cosine similarity to the query, highest first; equal scores
    // come out in an unspecified order and NaN scores after every number. A node whose
    // embedding length differs from the query's (left behind by a change of embedding
    // model) is skipped by every search: its vector lives in another space, so any score
    // would be meaningless, and a score of 0 would still rank it above genuinely
    // dissimilar nodes and let new nodes be linked to it.

    // Ids of the `n` nodes most similar to `query`; no threshold.
    std::vector<uint64_t> find_nearest_ids(std::span<const float> query, uint64_t n) const;

    // The `k` most similar nodes; no threshold.
    std::vector<ScoredNode> graph_search_node(std::span<const float> query, uint64_t k) const;
    std::vector<ScoredNode> search_inference_nodes(std::span<const float> query, uint64_t k) const;
    std::vector<ScoredNode> search_plan_nodes(std::span<const float> query, uint64_t k) const;

    // Up to `k` seeds scoring at least `threshold`, then for each seed in order its prev and
    // next chunk (for "knowledge" seeds only) and up to `spread_n` of its best semantic
    // neighbours. No node appears twice; neighbours are not held to the threshold.
    std::vector<SpreadHit> spread_search_node(std::span<const float> query, uint64_t k,
                                              float threshold, uint64_t spread_n) const;
};

}  // namespace ekke::vectordb
