#pragma once
// The per-session tool server: copies of the shared handles the tools work on, the
// tool bodies built on them, and the session factory given to the MCP transport.
#include <memory>

#include "store/chunk_config.hpp"
#include "events.hpp"
#include "store/knowledge_write.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/session_store.hpp"
#include "mcp_log.hpp"
#include "store/project_store.hpp"
#include "store/projects.hpp"
#include "app_state.hpp"
#include "service_config.hpp"
#include "services/embedder.hpp"
#include "services/model_calls.hpp"
#include "store/task_queue.hpp"
#include "util/locked.hpp"
#include "vectordb/graph.hpp"

namespace ekke::mcp {

// Handles only; copying a ToolServer never copies data, so every session, and the
// REST API, works on the same graph, queue, log and settings.
struct ToolServer {
    std::shared_ptr<Locked<vectordb::Graph>> graph;
    std::shared_ptr<Locked<services::Embedder>> embedder;
    McpLogStore mcp_log;
    std::shared_ptr<Locked<ProjectsManifest>> manifest;
    std::shared_ptr<Locked<ChunkConfig>> chunk_config;
    TaskQueueStore queue;
    EventBroadcaster event_tx;
    // Constant for the process: the data root the project files live under.
    std::shared_ptr<const ServiceConfig> config;
    // Every write to the graph or the queue goes through it.
    std::shared_ptr<ProjectStore> store;
    // Held by a tool while it waits on a model server; when all are taken the tool
    // answers that the model server is busy instead of waiting.
    std::shared_ptr<services::ModelCallSlots> model_calls;

    static ToolServer from_state(const AppState& state);

    // The data root (empty = the working directory).
    const std::filesystem::path& root() const { return config->root; }


    // A model-call slot, held while the tool waits on the model server; nullptr when the
    // model server already has all the calls it may (the tool then answers busy_text()).
    Slots::Slot model_call() const { return model_calls->try_acquire(); }
    std::string busy_text() const { return services::model_server_busy(model_calls->limit()); }

    // The thirteen bodies; each records its call in the call log once it has its answer.
    ToolBodies bodies() const;
};

// Makes a fresh ToolServer on the state's handles for every new MCP session.
SessionFactory tool_session_factory(const AppState& state);

}  // namespace ekke::mcp
