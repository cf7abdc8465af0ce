/*
 * Runs the searches over the active graph. A text query is turned into a vector by embed_query, by
 * the caller's own embedder call in spread_search_in_slot, or through a generated document in
 * search_by_document. Every vector search goes to search_vector or spread_search_vector, which
 * hold the graph read lock, limit the search to the query's space scope and report the notes left
 * out. Keyword search skips embedding entirely.
 */
#include "knowledge/search.hpp"

namespace ekke::knowledge {

ScoredHits search_vector(const Context& context, const Embedded& query, uint64_t k,
                         NodeFilter filter) {
    // One read guard covers both the search and the unsearched count, so both see the same graph.
    auto graph = context.graph->read();
    vectordb::SpaceScope scope = graph->scope_for(query.space);
    ScoredHits out{{}, unsearched(*graph, query.space)};
    // Without a default branch, a filter value outside the three cases leaves the hits empty.
    switch (filter) {
        case NodeFilter::inferences:
            out.hits = graph->search_inference_nodes(query.vector, k, scope);
            break;
        case NodeFilter::plans:
            out.hits = graph->search_plan_nodes(query.vector, k, scope);
            break;
        case NodeFilter::any:
            out.hits = graph->graph_search_node(query.vector, k, scope);
            break;
    }
    return out;
}

SpreadHits spread_search_vector(const Context& context, const Embedded& query,
                                SpreadParams params) {
    auto graph = context.graph->read();
    return {graph->spread_search_node(query.vector, params.k, params.threshold, params.spread_n,
                                      graph->scope_for(query.space)),
            unsearched(*graph, query.space)};
}

Outcome<ScoredHits> search(const Context& context, const std::string& query, uint64_t k,
                           NodeFilter filter) {
    // embed_query's failure is passed on unchanged.
    auto vector = embed_query(context, query);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return search_vector(context, *vector, k, filter);
}

Outcome<SpreadHits> spread_search(const Context& context, const std::string& query,
                                  SpreadParams params) {
    auto vector = embed_query(context, query);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return spread_search_vector(context, *vector, params);
}

Outcome<SpreadHits> spread_search_in_slot(const Context& context, const std::string& query,
                                          SpreadParams params,
                                          const services::ShouldAbort& should_abort) {
    // No slot is taken here: the caller already holds one. An embedding failure becomes
    // provider_failed carrying the provider's message.
    services::Embedder embedder = current_embedder(context);
    auto vector = embedder.embed(query, should_abort);
    if (!vector) return failure(FailureKind::provider_failed, vector.error());
    // The space comes from the embedder's provider and model plus the returned vector's length, so
    // a model that returns another length searches another space.
    auto space = space_made_by(embedder, vector->size());
    return spread_search_vector(context, Embedded{std::move(*vector), std::move(space)}, params);
}

std::vector<vectordb::ScoredNode> search_keywords(const Context& context, const std::string& query,
                                                  uint64_t k) {
    return context.graph->read()->keyword_search(query, k);
}

std::string hyde_prompt(const std::string& query) {
    // The query is appended to the prompt as is, with no escaping.
    return "Write a concise technical document in English (2–4 sentences) that directly answers or "
           "describes the "
           "following task or question. Use specific technical terms and concepts.\n\nQuery: " +
           query + "\n\nDocument:";
}

Outcome<DocumentSearch> search_by_document(const Context& context, const std::string& query,
                                           uint64_t k, const std::string& model) {
    std::string prompt = hyde_prompt(query);
    services::Embedder embedder = current_embedder(context);
    // try_acquire does not wait: a busy provider ends the call with provider_busy instead of
    // queueing.
    auto slot = context.model_calls->try_acquire();
    if (!slot) return std::unexpected(provider_busy(context));
    auto document = embedder.generate(prompt, model);
    if (!document)
        return failure(FailureKind::provider_failed, "HyDE generation failed: " + document.error());
    auto vector = embedder.embed(*document);
    // The slot is released after both model calls and before the graph search, so searching holds
    // no model-call slot.
    slot.reset();
    if (!vector)
        return failure(FailureKind::provider_failed, "Embedding failed: " + vector.error());
    auto space = space_made_by(embedder, vector->size());
    // The document search always uses the unfiltered search over every kind of node.
    auto found = search_vector(context, Embedded{std::move(*vector), std::move(space)}, k);
    return DocumentSearch{std::move(*document), std::move(found.hits), std::move(found.unsearched)};
}

}  // namespace ekke::knowledge
