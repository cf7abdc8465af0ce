#pragma once
// Client for a local Ollama server: embeddings, text generation, model list.
#include <string>
#include <vector>

#include "services/http_client.hpp"
#include "util/result.hpp"

namespace ekke::services {

inline constexpr std::string_view DEFAULT_OLLAMA_EMBED_MODEL = "mxbai-embed-large:latest";

// An Ollama answer outside 200-299, with Ollama's own text kept (a model that is not
// pulled answers 404 {"error":"model \"x\" not found, try pulling it first"}):
// "Ollama error 404 Not Found: <body>". Every Ollama call reports such answers this way.
std::string ollama_status_error(const HttpResponse& response);

struct OllamaClient {
    std::string base_url;  // server root without a trailing slash
    std::string model;     // embedding model
    HttpClient http;

    static OllamaClient create(std::string base_url, std::string model, CallTimeouts timeouts = {});

    // POST /api/embeddings. An answer outside 200-299 fails with ollama_status_error.
    // `should_abort` returning true abandons the call.
    Result<std::vector<float>> embed(const std::string& text,
                                     const ShouldAbort& should_abort = {}) const;
    // POST /api/generate without streaming; `model` is the caller's, not `this->model`.
    Result<std::string> generate(const std::string& prompt, const std::string& model) const;
    // GET /api/tags: installed model names in the server's order.
    Result<std::vector<std::string>> get_models() const;
};

}  // namespace ekke::services
