#pragma once
// The current embedding provider: a local Ollama server or the OpenAI API.
// Copies are cheap and independent of the slot they were copied from.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "services/endpoints.hpp"
#include "services/ollama.hpp"
#include "services/openai.hpp"
#include "util/result.hpp"

namespace ekke::services {

struct Embedder {
    std::variant<OllamaClient, OpenAiEmbedder> provider;

    // Ollama at `endpoints.ollama_base` with "mxbai-embed-large:latest": the start-up choice.
    static Embedder ollama_default(const ServiceEndpoints& endpoints, CallTimeouts timeouts = {});
    // The provider-switch rule: exactly "openai" gives OpenAI with `api_key` (or "")
    // and `embed_model` (or "text-embedding-3-small"); anything else the Ollama default.
    static Embedder for_provider(std::string_view provider,
                                 const std::optional<std::string>& api_key,
                                 const std::optional<std::string>& embed_model,
                                 const ServiceEndpoints& endpoints, CallTimeouts timeouts = {});

    // `should_abort` returning true abandons the call (a caller that has gone away).
    Result<std::vector<float>> embed(const std::string& text,
                                     const ShouldAbort& should_abort = {}) const;
    // Each text in order; the first failure ends the work and is returned.
    Result<std::vector<std::vector<float>>> embed_all(const std::vector<std::string>& texts) const;
    // Ollama only; OpenAI fails at once without network access.
    Result<std::string> generate(const std::string& prompt, const std::string& model) const;
    // Never fails: Ollama's installed models (empty when Ollama fails) or the fixed OpenAI list.
    std::vector<std::string> get_chat_models() const;

    bool is_ollama() const { return std::holds_alternative<OllamaClient>(provider); }
    // "ollama" or "openai".
    std::string_view provider_name() const { return is_ollama() ? "ollama" : "openai"; }
    // The embedding model every call asks for.
    const std::string& model() const;
};

}  // namespace ekke::services
