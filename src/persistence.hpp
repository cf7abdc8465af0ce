#pragma once
// Saving the active project's files after a change. With no active project nothing
// is written and the change lives in memory only.
#include <filesystem>

#include "projects.hpp"
#include "task_queue.hpp"
#include "util/locked.hpp"

namespace ekke {

// Takes the manifest read lock, then saves the queue (its own lock inside) to the
// active project's queue file. Save failures are ignored: the queue keeps the change.
void save_queue(Locked<ProjectsManifest>& manifest, const TaskQueueStore& queue, const std::filesystem::path& root);

}  // namespace ekke
