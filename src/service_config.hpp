#pragma once
// Fixed settings of one service instance. Production uses the defaults (data root =
// working directory, port 47821); tests point them at temp directories and fake servers.
#include <cstdint>
#include <filesystem>

#include "http/frame_limits.hpp"
#include "services/endpoints.hpp"

namespace ekke {

inline constexpr uint16_t kServicePort = 47821;
inline constexpr const char* kVersion = "0.2.8";

struct ServiceConfig {
    std::filesystem::path root;  // empty = the working directory
    uint16_t port = kServicePort;
    // Model servers: local Ollama, the OpenAI and Groq APIs.
    services::ServiceEndpoints endpoints;
    // Timeouts and the connection cap of the HTTP listener.
    http::FrameLimits http_limits;
};

}  // namespace ekke
