#pragma once
// The shared handles knowledge work runs on. The store is the one writer: the graph, the
// manifest and the shared settings are handed out read-only, so a change that does not go through
// the store does not compile. Copying a Context copies handles, never data.
#include <filesystem>
#include <memory>
#include <string>

#include "services/embedder.hpp"
#include "services/endpoints.hpp"
#include "services/http_client.hpp"
#include "services/model_calls.hpp"
#include "store/chat_config.hpp"
#include "store/chunk_config.hpp"
#include "store/dashboard_events.hpp"
#include "store/project_store.hpp"
#include "store/projects.hpp"
#include "store/queue_events.hpp"
#include "util/locked.hpp"
#include "vectordb/graph.hpp"

namespace ekke::knowledge {

// Where the files live and how model servers are reached; constant for the process.
struct Settings {
    std::filesystem::path root;  // empty = the working directory
    services::ServiceEndpoints endpoints;
    services::CallTimeouts outbound;
};

struct Context {
    // Owns the data root's files; every write to a project or a settings file goes through it.
    std::shared_ptr<store::ProjectStore> store;
    std::shared_ptr<const Locked<vectordb::Graph>> graph;
    std::shared_ptr<const Locked<store::ProjectsManifest>> manifest;
    // Shared settings, read-only like the graph; changed through the store.
    std::shared_ptr<const Locked<services::Embedder>> embedder;
    std::shared_ptr<const Locked<store::ChunkConfig>> chunk_config;
    std::shared_ptr<const Locked<services::ChatConfig>> chat_config;
    store::EventBroadcaster event_tx;
    // Taken by every request while it waits on a model server.
    std::shared_ptr<services::ModelCallSlots> model_calls;
    std::shared_ptr<const Settings> settings;

    // The active project's queue, for reading; changes go through the store's queue changes.
    const store::TaskQueueStore& queue() const { return store->queue(); }
    // The dashboard's live event channel (/api/dashboard/events). The store announces its
    // own changes on it; it is the store's, so every copy of a context reaches the same one.
    const store::DashboardBroadcaster& dashboard_tx() const { return store->dashboard_events(); }
    // Tells the dashboard how a re-embedding is going; never blocks.
    void send_reembed_progress(const store::ReembedProgress& progress) const {
        dashboard_tx().send(store::DashboardEvent{progress});
    }
};

}  // namespace ekke::knowledge
