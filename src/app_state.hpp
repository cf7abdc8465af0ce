#pragma once
// The shared handles every REST handler and MCP session works on. Copying an
// AppState copies handles, never data.
#include <memory>
#include <string>

#include "store/chat_config.hpp"
#include "store/chunk_config.hpp"
#include "events.hpp"
#include "mcp_log.hpp"
#include "store/project_store.hpp"
#include "store/projects.hpp"
#include "services/embedder.hpp"
#include "services/model_calls.hpp"
#include "service_config.hpp"
#include "store/task_queue.hpp"
#include "util/locked.hpp"
#include "vectordb/graph.hpp"

namespace ekke {

struct AppState {
    // Owns the data root's files; every write to a project or a settings file goes through it.
    std::shared_ptr<ProjectStore> store;
    std::shared_ptr<Locked<vectordb::Graph>> graph;
    std::shared_ptr<Locked<services::Embedder>> embedder;
    McpLogStore mcp_log;
    std::shared_ptr<Locked<ProjectsManifest>> manifest;
    std::shared_ptr<Locked<ChunkConfig>> chunk_config;
    TaskQueueStore queue;
    EventBroadcaster event_tx;
    std::shared_ptr<const std::string> pairing_token;
    std::shared_ptr<Locked<ChatConfig>> chat_config;
    // Taken by every request while it waits on a model server.
    std::shared_ptr<services::ModelCallSlots> model_calls;

    // Where the files live and which port is advertised; constant for the process.
    std::shared_ptr<const ServiceConfig> config;
};

}  // namespace ekke
