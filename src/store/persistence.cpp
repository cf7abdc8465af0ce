/*
 * Saves the edited task queue to the active project's file while the manifest read lock taken at
 * construction is held, and loads a graph file, falling back to an empty graph when it cannot be
 * loaded.
 */
#include "store/persistence.hpp"

#include <ostream>
#include <system_error>

namespace ekke {

QueueEdit::QueueEdit(Locked<ProjectsManifest>& manifest, const TaskQueueStore& queue, std::filesystem::path root)
    : manifest_(manifest.read()), queue_(queue), root_(std::move(root)) {}

void QueueEdit::save() const {
    if (manifest_->active_id) (void)queue_.save(ProjectsManifest::queue_path(*manifest_->active_id, root_));
}

vectordb::Graph load_graph_or_empty(const std::filesystem::path& path, std::ostream& err) {
    auto loaded = vectordb::Graph::load_db(path);
    if (loaded) return std::move(*loaded);
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link still counts as present and is
    // reported; a failed status check stays silent.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec)
        err << "Failed to load vector DB at " << path_text(path) << ": " << loaded.error()
            << "; starting with an empty graph" << std::endl;
    return vectordb::Graph{};
}

}  // namespace ekke
