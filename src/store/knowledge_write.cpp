#include "store/knowledge_write.hpp"

namespace ekke {

Result<std::vector<float>> embed_one(Locked<services::Embedder>& embedder, const std::string& text) {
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

}  // namespace ekke
