#include "services/embedder.hpp"

namespace ekke::services {

Embedder Embedder::ollama_default(const ServiceEndpoints& endpoints, CallTimeouts timeouts) {
    return Embedder{OllamaClient::create(endpoints.ollama_base,
                                         std::string(DEFAULT_OLLAMA_EMBED_MODEL), timeouts)};
}

Embedder Embedder::for_provider(std::string_view provider,
                                const std::optional<std::string>& api_key,
                                const std::optional<std::string>& embed_model,
                                const ServiceEndpoints& endpoints, CallTimeouts timeouts) {
    if (provider != "openai") return ollama_default(endpoints, timeouts);
    return Embedder{OpenAiEmbedder::create(
        api_key.value_or(""), embed_model.value_or(std::string(DEFAULT_OPENAI_EMBED_MODEL)),
        endpoints.openai_base, timeouts)};
}

Result<std::vector<float>> Embedder::embed(const std::string& text,
                                           const ShouldAbort& should_abort) const {
    return std::visit([&](const auto& client) { return client.embed(text, should_abort); },
                      provider);
}

Result<std::string> Embedder::generate(const std::string& prompt, const std::string& model) const {
    if (const auto* ollama = std::get_if<OllamaClient>(&provider))
        return ollama->generate(prompt, model);
    return fail("HyDE generation not available with OpenAI provider");
}

std::vector<std::string> Embedder::get_chat_models() const {
    if (const auto* ollama = std::get_if<OllamaClient>(&provider))
        return ollama->get_models().value_or(std::vector<std::string>{});
    return OpenAiEmbedder::chat_models();
}

Result<std::vector<std::vector<float>>> Embedder::embed_all(
    const std::vector<std::string>& texts) const {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        auto vec = embed(text);
        if (!vec) return fail(vec.error());
        out.push_back(std::move(*vec));
    }
    return out;
}

const std::string& Embedder::model() const {
    if (const auto* o = std::get_if<OllamaClient>(&provider)) return o->model;
    return std::get<OpenAiEmbedder>(provider).model;
}

}  // namespace ekke::services
