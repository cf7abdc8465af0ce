#pragma once
// The per-session tool server: copies of the shared handles the tools work on, the
// tool bodies built on them, and the session factory given to the MCP transport.
#include <memory>

#include "knowledge/context.hpp"
#include "mcp/call_log.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/session_store.hpp"

namespace ekke::mcp {

// Handles only; copying a ToolServer never copies data, so every session, and the
// REST API, works on the same graph, queue, log and settings.
struct ToolServer : knowledge::Context {
    McpLogStore mcp_log;
    // The name the session's client gave in its initialize; one per session, recorded
    // with each call.
    std::shared_ptr<Locked<std::string>> client_name =
        std::make_shared<Locked<std::string>>("mcp client name");

    static ToolServer from(const knowledge::Context& context, McpLogStore log);

    // The fourteen bodies; each records its call in the call log once it has its answer.
    ToolBodies bodies() const;
};

// Makes a fresh ToolServer on the state's handles for every new MCP session.
SessionFactory tool_session_factory(const knowledge::Context& context, McpLogStore log);

}  // namespace ekke::mcp
