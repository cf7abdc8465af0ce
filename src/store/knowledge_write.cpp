/*
 * Embeds texts with a copy of the shared embedder taken in a brief read of its lock, and scores
 * chunk links against the graph in batches of shared reads, starting over a bounded number of
 * times when scoring reports it could not continue.
 */
#include "store/knowledge_write.hpp"

namespace ekke {

Result<std::vector<float>> embed_one(Locked<services::Embedder>& embedder, const std::string& text) {
    // The copy lets the embed calls run with no lock held.
    services::Embedder current = *embedder.read();
    return current.embed(text);
}

Result<std::vector<std::vector<float>>> embed_all(Locked<services::Embedder>& embedder,
                                                  const std::vector<std::string>& texts) {
    services::Embedder current = *embedder.read();
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        auto vec = current.embed(text);
        if (!vec) return fail(vec.error());
        out.push_back(std::move(*vec));
    }
    return out;
}

vectordb::ChainLinks plan_chain_links(Locked<vectordb::Graph>& graph, std::span<const vectordb::EmbeddedChunk> chunks,
                                      uint64_t link_count) {
    // Chunks scored per hold of the lock: a writer waits for at most one batch.
    constexpr size_t kBatch = 16;
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        vectordb::ChainLinks plan = vectordb::ChainLinks(*graph.read(), chunks, link_count);
        bool held = true;
        // Each batch takes its own read, so the lock is released between batches; the last batch
        // may end past chunks.size().
        for (size_t begin = 0; begin < chunks.size() && held; begin += kBatch)
            held = plan.score(*graph.read(), begin, begin + kBatch);
        if (held) {
            plan.finish();
            return plan;
        }
        // After the third failed attempt the plan is returned without finish() being called.
        if (attempt == kAttempts) return plan;
    }
}

}  // namespace ekke
