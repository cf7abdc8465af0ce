#pragma once
// The building blocks every graph write shares: embedding texts with a copy of the
// current embedder (no lock held during the network calls), and applying a change
// under the manifest read lock then the graph write lock, saved to the active
// project's graph file before either lock is released.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/projects.hpp"
#include "services/embedder.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"
#include "vectordb/graph.hpp"

namespace ekke {

// Copies the embedder out of its lock, then embeds each text in order; the first
// failure ends the work and is returned.
Result<std::vector<std::vector<float>>> embed_all(Locked<services::Embedder>& embedder,
                                                  const std::vector<std::string>& texts);

// Embeds one text with a copy of the current embedder.
Result<std::vector<float>> embed_one(Locked<services::Embedder>& embedder, const std::string& text);

struct GraphWriter {
    std::shared_ptr<Locked<vectordb::Graph>> graph;
    std::shared_ptr<Locked<ProjectsManifest>> manifest;
    std::filesystem::path root;

    // Runs `change(graph)` holding the manifest read lock and the graph write lock, then
    // saves the graph to the active project's file (nothing to save without an active
    // project). Returns what the change returned and the outcome of the save; a failed
    // save keeps the change in memory.
    template <class Change>
    auto apply(Change&& change) const {
        auto m = manifest->read();
        auto g = graph->write();
        auto outcome = change(*g);
        Status saved = m->active_id ? g->save_db(ProjectsManifest::db_path(*m->active_id, root)) : Status{};
        return std::make_pair(std::move(outcome), std::move(saved));
    }

    // As `apply`, but saves only when `change` reports (by returning true) that it
    // changed something.
    template <class Change>
    std::pair<bool, Status> apply_if(Change&& change) const {
        auto m = manifest->read();
        auto g = graph->write();
        bool changed = change(*g);
        if (!changed || !m->active_id) return {changed, Status{}};
        return {true, g->save_db(ProjectsManifest::db_path(*m->active_id, root))};
    }
};

}  // namespace ekke
