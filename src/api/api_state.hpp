#pragma once
// The handles every REST handler works on: the knowledge context, the MCP call log and
// the pairing token. Copying copies handles, never data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "knowledge/context.hpp"
#include "knowledge/reembed.hpp"
#include "mcp/call_log.hpp"
#include "mcp/session_limits.hpp"

namespace ekke::api {

// What the REST side needs of the service's settings; constant for the process.
struct ApiSettings {
    uint16_t port = 0;
    // Concurrent /api/agent/run streams; one more is answered 503.
    size_t max_agent_runs = 8;
    mcp::SessionLimits mcp_sessions;
};

struct ApiState : knowledge::Context {
    mcp::McpLogStore mcp_log;
    std::shared_ptr<const std::string> pairing_token;
    std::shared_ptr<const ApiSettings> api_settings;
    // The background re-embedding of the active project (at most one job at a time).
    std::shared_ptr<knowledge::Reembedder> reembed;
};

}  // namespace ekke::api
