#include "persistence.hpp"

namespace ekke {

void save_queue(Locked<ProjectsManifest>& manifest, const TaskQueueStore& queue, const std::filesystem::path& root) {
    auto m = manifest.read();
    if (!m->active_id) return;
    (void)queue.save(ProjectsManifest::queue_path(*m->active_id, root));
}

}  // namespace ekke
