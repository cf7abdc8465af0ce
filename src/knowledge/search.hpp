#pragma once
// Searches over the active project's graph, once for every caller: the query embedded
// under a model-call slot, then the graph searched under its read lock. Callers format
// the hits their own way.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "knowledge/context.hpp"
#include "knowledge/embedding.hpp"
#include "knowledge/spaces.hpp"
#include "util/failure.hpp"
#include "vectordb/graph.hpp"

namespace ekke::knowledge {

struct SpreadParams {
    uint64_t k;
    float threshold;
    uint64_t spread_n;
};

// What a caller leaves out of a spread search: the REST route and the chat agent use one
// set, the MCP tool (and the dashboard's preview of it) another.
inline constexpr SpreadParams kRestSpreadDefaults{3, 0.7f, 3};
inline constexpr SpreadParams kToolSpreadDefaults{3, 0.65f, 2};

enum class NodeFilter { any, inferences, plans };

// Every search compares the query only with notes made by the model that embedded it (and
// notes of unknown origin with its length), and says how many others it left out.
using ScoredHits = Searched<std::vector<vectordb::ScoredNode>>;
using SpreadHits = Searched<std::vector<vectordb::SpreadHit>>;

// The k nodes nearest the query (of one kind, when filtered), best first.
Outcome<ScoredHits> search(const Context& context, const std::string& query, uint64_t k,
                           NodeFilter filter = NodeFilter::any);

Outcome<SpreadHits> spread_search(const Context& context, const std::string& query,
                                  SpreadParams params);
// For a caller that holds a model-call slot for its whole run (the chat agent):
// `should_abort` ends the embedding call early once the caller has gone.
Outcome<SpreadHits> spread_search_in_slot(const Context& context, const std::string& query,
                                          SpreadParams params,
                                          const services::ShouldAbort& should_abort);

// The same searches for a vector already made (the dashboard embeds once for several).
ScoredHits search_vector(const Context& context, const Embedded& query, uint64_t k,
                         NodeFilter filter = NodeFilter::any);
SpreadHits spread_search_vector(const Context& context, const Embedded& query, SpreadParams params);

// The k nodes whose text ranks best for the query's words (BM25, the raw score), best
// first. Reads the graph only: no embedding, no model-call slot.
std::vector<vectordb::ScoredNode> search_keywords(const Context& context, const std::string& query,
                                                  uint64_t k);

// A hypothetical answer written by the chat model, then the nodes nearest it; one
// model-call slot for both calls, so a written document is never thrown away for want of
// one. Provider failures say which step failed.
struct DocumentSearch {
    std::string document;
    std::vector<vectordb::ScoredNode> hits;
    Unsearched unsearched;
};
Outcome<DocumentSearch> search_by_document(const Context& context, const std::string& query,
                                           uint64_t k, const std::string& model);

// The prompt that asks for the hypothetical document.
std::string hyde_prompt(const std::string& query);

}  // namespace ekke::knowledge
