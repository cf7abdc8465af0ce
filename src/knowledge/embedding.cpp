#include "knowledge/embedding.hpp"

namespace ekke::knowledge {

services::Embedder current_embedder(const Context& context) {
    return *context.embedder->read();
}

Failure provider_busy(const Context& context) {
    return Failure{FailureKind::provider_busy,
                   services::model_server_busy(context.model_calls->limit())};
}

Outcome<std::vector<float>> embed_query(const Context& context, const std::string& text) {
    auto slot = context.model_calls->try_acquire();
    if (!slot) return std::unexpected(provider_busy(context));
    auto vector = current_embedder(context).embed(text);
    if (!vector) return failure(FailureKind::provider_failed, vector.error());
    return std::move(*vector);
}

Outcome<std::vector<std::vector<float>>> embed_texts(const Context& context,
                                                     const std::vector<std::string>& texts) {
    auto slot = context.model_calls->try_acquire();
    if (!slot) return std::unexpected(provider_busy(context));
    auto vectors = current_embedder(context).embed_all(texts);
    if (!vectors) return failure(FailureKind::provider_failed, vectors.error());
    return std::move(*vectors);
}

vectordb::ChainLinks plan_chain_links(const Locked<vectordb::Graph>& graph,
                                      std::span<const vectordb::EmbeddedChunk> chunks,
                                      uint64_t link_count) {
    // Chunks scored per hold of the lock: a writer waits for at most one batch.
    constexpr size_t kBatch = 16;
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        vectordb::ChainLinks plan = vectordb::ChainLinks(*graph.read(), chunks, link_count);
        bool held = true;
        for (size_t begin = 0; begin < chunks.size() && held; begin += kBatch)
            held = plan.score(*graph.read(), begin, begin + kBatch);
        if (held) {
            plan.finish();
            return plan;
        }
        if (attempt == kAttempts) return plan;
    }
}

}  // namespace ekke::knowledge
