#pragma once
// OpenAI embeddings client and the fixed list of OpenAI chat models offered.
#include <string>
#include <string_view>
#include <vector>

#include "services/http_client.hpp"
#include "util/result.hpp"

namespace ekke::services {

inline constexpr std::string_view DEFAULT_OPENAI_EMBED_MODEL = "text-embedding-3-small";

struct OpenAiEmbedder {
    std::string api_key;  // may be empty
    std::string model;
    HttpClient http;
    std::string base_url;  // OpenAI API root; "/v1/embeddings" is appended

    static OpenAiEmbedder create(std::string api_key, std::string model, std::string base_url,
                                 CallTimeouts timeouts = {});

    // POST /v1/embeddings with `dimensions` 1024 (left out for text-embedding-ada-002);
    // the first returned vector.
    Result<std::vector<float>> embed(const std::string& text,
                                     const ShouldAbort& should_abort = {}) const;
    // Fixed list; no network.
    static std::vector<std::string> chat_models();
};

}  // namespace ekke::services
