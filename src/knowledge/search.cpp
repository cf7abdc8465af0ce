#include "knowledge/search.hpp"

#include "knowledge/embedding.hpp"

namespace ekke::knowledge {

namespace {

std::vector<vectordb::ScoredNode> scored(const Context& context, std::span<const float> query,
                                         uint64_t k, NodeFilter filter) {
    auto graph = context.graph->read();
    switch (filter) {
        case NodeFilter::inferences:
            return graph->search_inference_nodes(query, k);
        case NodeFilter::plans:
            return graph->search_plan_nodes(query, k);
        case NodeFilter::any:
            break;
    }
    return graph->graph_search_node(query, k);
}

std::vector<vectordb::SpreadHit> spread_hits(const Context& context, std::span<const float> query,
                                             SpreadParams params) {
    return context.graph->read()->spread_search_node(query, params.k, params.threshold,
                                                     params.spread_n);
}

}  // namespace

Outcome<std::vector<vectordb::ScoredNode>> search(const Context& context, const std::string& query,
                                                  uint64_t k, NodeFilter filter) {
    auto vector = embed_query(context, query);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return scored(context, *vector, k, filter);
}

Outcome<std::vector<vectordb::SpreadHit>> spread_search(const Context& context,
                                                        const std::string& query,
                                                        SpreadParams params) {
    auto vector = embed_query(context, query);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return spread_hits(context, *vector, params);
}

Outcome<std::vector<vectordb::SpreadHit>> spread_search_in_slot(
    const Context& context, const std::string& query, SpreadParams params,
    const services::ShouldAbort& should_abort) {
    auto vector = current_embedder(context).embed(query, should_abort);
    if (!vector) return failure(FailureKind::provider_failed, vector.error());
    return spread_hits(context, *vector, params);
}

std::vector<vectordb::ScoredNode> search_keywords(const Context& context, const std::string& query,
                                                  uint64_t k) {
    return context.graph->read()->keyword_search(query, k);
}

std::string hyde_prompt(const std::string& query) {
    return "Write a concise technical document in English (2–4 sentences) that directly answers or "
           "describes the "
           "following task or question. Use specific technical terms and concepts.\n\nQuery: " +
           query + "\n\nDocument:";
}

Outcome<DocumentSearch> search_by_document(const Context& context, const std::string& query,
                                           uint64_t k, const std::string& model) {
    std::string prompt = hyde_prompt(query);
    services::Embedder embedder = current_embedder(context);
    auto slot = context.model_calls->try_acquire();
    if (!slot) return std::unexpected(provider_busy(context));
    auto document = embedder.generate(prompt, model);
    if (!document)
        return failure(FailureKind::provider_failed, "HyDE generation failed: " + document.error());
    auto vector = embedder.embed(*document);
    slot.reset();
    if (!vector)
        return failure(FailureKind::provider_failed, "Embedding failed: " + vector.error());
    return DocumentSearch{std::move(*document), scored(context, *vector, k, NodeFilter::any)};
}

}  // namespace ekke::knowledge
