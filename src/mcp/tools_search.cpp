#include "mcp/tools_search.hpp"

#include <optional>
#include <vector>

#include "mcp/format.hpp"

namespace ekke::mcp {

namespace {

constexpr size_t kContextK = 3;
constexpr size_t kListK = 5;
constexpr float kSpreadThreshold = 0.65f;
constexpr size_t kSpreadN = 2;

// The embedder as it is now, copied out of its lock so the network call runs unlocked.
services::Embedder current_embedder(const ToolServer& server) {
    return *server.embedder->read();
}

using ScoredSearch = std::vector<vectordb::ScoredNode> (vectordb::Graph::*)(std::span<const float>,
                                                                            uint64_t) const;

std::vector<vectordb::ScoredNode> run_search(const ToolServer& server, ScoredSearch search,
                                             const std::vector<float>& vector, size_t k) {
    auto graph = server.graph->read();
    return ((*graph).*search)(vector, k);
}

std::string join_blocks(const std::vector<vectordb::ScoredNode>& hits,
                        std::optional<size_t> max_chars) {
    vectordb::StalenessChecker checker;
    for (const auto& hit : hits) checker.expect(hit.node.file_refs);
    std::string text;
    for (const auto& hit : hits) {
        if (!text.empty()) text += "\n\n";
        text += format_node(hit.node, hit.score, max_chars, checker);
    }
    return text;
}

// Embed the query, search, format the blocks with their scores.
std::string scored_search(const ToolServer& server, const std::string& query, ScoredSearch search,
                          size_t k, std::optional<size_t> max_chars, const char* empty_answer) {
    auto slot = server.model_call();
    if (!slot) return server.busy_text();
    auto vector = current_embedder(server).embed(query);
    slot.reset();
    if (!vector) return "Error generating embedding: " + vector.error();
    auto hits = run_search(server, search, *vector, k);
    if (hits.empty()) return empty_answer;
    return join_blocks(hits, max_chars);
}

}  // namespace

std::string hyde_prompt(const std::string& query) {
    return "Write a concise technical document in English (2–4 sentences) that directly answers or "
           "describes the "
           "following task or question. Use specific technical terms and concepts.\n\nQuery: " +
           query + "\n\nDocument:";
}

std::string search_context(const ToolServer& server, const SearchContextParams& p) {
    return scored_search(server, p.query, &vectordb::Graph::graph_search_node,
                         p.k.value_or(kContextK), p.max_chars, "No results found.");
}

std::string search_inferences(const ToolServer& server, const SearchInferencesParams& p) {
    return scored_search(server, p.query, &vectordb::Graph::search_inference_nodes,
                         p.k.value_or(kListK), p.max_chars,
                         "No past inferences found for this topic.");
}

std::string search_plans(const ToolServer& server, const SearchPlansParams& p) {
    return scored_search(server, p.query, &vectordb::Graph::search_plan_nodes, p.k.value_or(kListK),
                         p.max_chars, "No past plans found for this topic.");
}

std::string spread_search_context(const ToolServer& server, const SpreadSearchParams& p) {
    auto slot = server.model_call();
    if (!slot) return server.busy_text();
    auto vector = current_embedder(server).embed(p.query);
    slot.reset();
    if (!vector) return "Error generating embedding: " + vector.error();
    std::vector<vectordb::SpreadHit> hits;
    {
        auto graph = server.graph->read();
        hits = graph->spread_search_node(*vector, p.k.value_or(kContextK),
                                         p.threshold.value_or(kSpreadThreshold),
                                         p.spread_n.value_or(kSpreadN));
    }
    if (hits.empty()) return "No results found above the similarity threshold.";
    vectordb::StalenessChecker checker;
    for (const auto& hit : hits) checker.expect(hit.node.file_refs);
    std::string text;
    for (const auto& hit : hits) {
        if (!text.empty()) text += "\n\n";
        text += format_node_with_role(hit.node, hit.role, hit.score, p.max_chars, checker);
    }
    return text;
}

std::string locate(const ToolServer& server, const LocateParams& p) {
    auto slot = server.model_call();
    if (!slot) return server.busy_text();
    auto vector = current_embedder(server).embed(p.query);
    slot.reset();
    if (!vector) return "Error generating embedding: " + vector.error();
    auto hits =
        run_search(server, &vectordb::Graph::graph_search_node, *vector, p.k.value_or(kListK));
    if (hits.empty()) return "No results found.";
    vectordb::StalenessChecker checker;
    for (const auto& hit : hits) checker.expect(hit.node.file_refs);
    std::string text;
    for (const auto& hit : hits) {
        if (!text.empty()) text += "\n";
        text += format_node_refs_only(hit.node, checker);
    }
    return text;
}

std::string search_knowledge(const ToolServer& server, const SearchKnowledgeParams& p) {
    std::string prompt = hyde_prompt(p.query);
    services::Embedder embedder = current_embedder(server);
    // One slot for both calls: a generated document is never thrown away for want of one.
    auto slot = server.model_call();
    if (!slot) return server.busy_text();
    auto document = embedder.generate(prompt, p.model);
    if (!document) return "HyDE generation failed: " + document.error();
    auto vector = embedder.embed(*document);
    slot.reset();
    if (!vector) return "Embedding failed: " + vector.error();
    auto hits =
        run_search(server, &vectordb::Graph::graph_search_node, *vector, p.k.value_or(kListK));
    if (hits.empty()) return "No results found. Hypothetical document used: " + *document;
    return join_blocks(hits, std::nullopt);
}

}  // namespace ekke::mcp
