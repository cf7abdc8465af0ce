#pragma once
// Base addresses of the model services. Production uses the constants; tests
// point the record at fake servers on loopback.
#include <string>
#include <string_view>

namespace ekke::services {

// The local Ollama server (no trailing slash).
inline constexpr std::string_view OLLAMA_URL = "http://127.0.0.1:11434";
// API roots; request paths ("/v1/...", "/openai/v1/...") are appended to them.
inline constexpr std::string_view OPENAI_API_BASE = "https://api.openai.com";
inline constexpr std::string_view GROQ_API_BASE = "https://api.groq.com";

struct ServiceEndpoints {
    std::string ollama_base = std::string(OLLAMA_URL);
    std::string openai_base = std::string(OPENAI_API_BASE);
    std::string groq_base = std::string(GROQ_API_BASE);
};

}  // namespace ekke::services
