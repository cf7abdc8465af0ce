#pragma once
// Saving the active project's files after a change. With no active project nothing
// is written and the change lives in memory only.
#include <filesystem>
#include <iosfwd>

#include "store/projects.hpp"
#include "store/task_queue.hpp"
#include "util/locked.hpp"
#include "vectordb/graph.hpp"

namespace ekke {

// Holds the manifest read lock while the queue is changed and saved, so a project
// switch (which needs the write lock) can never slip between the change and its save
// and carry the change off to the wrong project or drop it. Lock order: manifest, then
// the queue's own lock inside each store operation.
class QueueEdit {
public:
    QueueEdit(Locked<ProjectsManifest>& manifest, const TaskQueueStore& queue, std::filesystem::path root);
    // Saves the queue to the active project's file; with no active project nothing is
    // written. Failures are ignored: the queue in memory keeps the change.
    void save() const;

private:
    Locked<ProjectsManifest>::ReadGuard manifest_;
    const TaskQueueStore& queue_;
    std::filesystem::path root_;
};

// Loads a graph file; on failure starts empty, reporting the failure on `err` only
// when something exists at the path (a missing file is a new project, not an error).
vectordb::Graph load_graph_or_empty(const std::filesystem::path& path, std::ostream& err);

}  // namespace ekke
