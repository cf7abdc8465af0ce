#pragma once
// Fixed settings of one service instance. Production uses the defaults (data root =
// working directory, port 47821); tests point them at temp directories and fake servers.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "http/frame_limits.hpp"
#include "knowledge/reembed.hpp"
#include "mcp/session_limits.hpp"
#include "services/endpoints.hpp"
#include "services/http_client.hpp"
#include "store/backups.hpp"
#include "store/trash.hpp"

namespace ekke::app {

inline constexpr uint16_t kServicePort = 47821;

// Every cap and timeout that keeps callers from exhausting the service, in one place.
// Production uses the defaults; tests shorten them.
struct ResourceLimits {
    mcp::SessionLimits mcp_sessions;
    // Concurrent /api/agent/run streams; one more is answered 503.
    size_t max_agent_runs = 8;
    // Requests waiting on a model server at once (REST searches and adds, MCP tools that
    // embed, model lists, agent runs); one more is refused at once (503, or a busy tool
    // text). The HTTP worker pool gets this many threads on top of its own, so requests
    // that do not call a model never wait behind a slow model server.
    size_t max_model_calls = 16;
    // Every call to a model service (embeddings, chat, model lists).
    services::CallTimeouts outbound;
};

struct ServiceConfig {
    std::filesystem::path root;  // empty = the working directory
    uint16_t port = kServicePort;
    // Model servers: local Ollama, the OpenAI and Groq APIs.
    services::ServiceEndpoints endpoints;
    ResourceLimits limits;
    // Timeouts and the connection cap of the HTTP listener.
    http::FrameLimits http_limits;
    // Batch size, save pace and retries of the background re-embedding.
    knowledge::ReembedOptions reembed;
    // Which backups are kept, when they are taken, and the free space they need.
    store::BackupPolicy backups = store::kDefaultBackupPolicy;
    // How long a deleted project stays in the trash before it is purged.
    uint64_t trash_keep_ms = store::kTrashKeepMs;
};

}  // namespace ekke::app
