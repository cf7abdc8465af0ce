/*
 * Makes embedding calls on behalf of knowledge work. Each call first tries for a model-call slot
 * and fails at once as provider_busy if none is free, instead of waiting. It then copies the
 * current embedder out of its lock and tags the vectors with the space made from that model and
 * the vector length. plan_chain_links scores an insert's links in short read-lock holds, starting
 * over when the graph changes.
 */
#include "knowledge/embedding.hpp"

namespace ekke::knowledge {

services::Embedder current_embedder(const Context& context) {
    // A copy, so the lock is released before any network call the embedder makes.
    return *context.embedder->read();
}

Failure provider_busy(const Context& context) {
    return Failure{FailureKind::provider_busy,
                   services::model_server_busy(context.model_calls->limit())};
}

Outcome<Embedded> embed_query(const Context& context, const std::string& text) {
    // The slot's scope lasts until the function returns, covering the whole embed call.
    auto slot = context.model_calls->try_acquire();
    if (!slot) return std::unexpected(provider_busy(context));
    services::Embedder embedder = current_embedder(context);
    auto vector = embedder.embed(text);
    if (!vector) return failure(FailureKind::provider_failed, vector.error());
    auto space = space_made_by(embedder, vector->size());
    return Embedded{std::move(*vector), std::move(space)};
}

Outcome<EmbeddedTexts> embed_texts(const Context& context, const std::vector<std::string>& texts) {
    auto slot = context.model_calls->try_acquire();
    if (!slot) return std::unexpected(provider_busy(context));
    services::Embedder embedder = current_embedder(context);
    auto vectors = embedder.embed_all(texts);
    if (!vectors) return failure(FailureKind::provider_failed, vectors.error());
    // The first vector sets the length. An empty list of texts gives length 0 and a space of
    // length 0.
    size_t dim = vectors->empty() ? 0 : vectors->front().size();
    // For example, a first vector of 768 floats and a later one of 384 fail with "(768 and 384)".
    for (const auto& v : *vectors)
        if (v.size() != dim)
            return failure(FailureKind::provider_failed,
                           "the embedding model returned vectors of different lengths (" +
                               std::to_string(dim) + " and " + std::to_string(v.size()) + ")");
    return EmbeddedTexts{std::move(*vectors), space_made_by(embedder, dim)};
}

vectordb::ChainLinks plan_chain_links(const Locked<vectordb::Graph>& graph,
                                      std::span<const vectordb::EmbeddedChunk> chunks,
                                      uint64_t link_count, const vectordb::EmbeddingSpace& space) {
    // Chunks scored per hold of the lock: a writer waits for at most one batch.
    constexpr size_t kBatch = 16;
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        vectordb::ChainLinks plan = [&] {
            auto g = graph.read();
            // A space the graph does not know yet gets the next number when the insert adds it.
            auto id = g->find_space(space).value_or(
                static_cast<vectordb::SpaceId>(g->spaces().size() + 1));
            return vectordb::ChainLinks(*g, chunks, link_count, id);
        }();
        bool held = true;
        // Every batch takes a fresh read hold, so a writer can get in between batches. When score
        // reports false, the batch loop stops and the plan is rebuilt from scratch.
        for (size_t begin = 0; begin < chunks.size() && held; begin += kBatch)
            held = plan.score(*graph.read(), begin, begin + kBatch);
        if (held) {
            plan.finish();
            return plan;
        }
        // After the third interrupted attempt the plan is returned without finish().
        if (attempt == kAttempts) return plan;
    }
}

}  // namespace ekke::knowledge
