#pragma once
// Writing a project's export (see transfer_format.hpp) from its saved files, a piece at a
// time: one node is held at a time, and pages of the graph file already read are let go,
// so the memory used does not grow with the project.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "store/projects.hpp"
#include "store/ref_copies.hpp"
#include "store/task_queue.hpp"
#include "util/mapped_file.hpp"
#include "util/result.hpp"
#include "vectordb/space_record.hpp"

namespace ekke::store {

// A project's files as they stood at one moment when no save of them was under way. The
// graph file stays mapped as it was opened: later saves replace it by rename and do not
// change what is read here.
struct ProjectFiles {
    ProjectMeta meta;
    std::optional<files::MappedFile> graph;  // none when the project has no graph file yet
    std::optional<vectordb::SpaceRecord> spaces;
    TaskQueueInner queue;
    std::vector<RefCopy> ref_copies;  // the copies of referenced lines kept beside the graph
};

struct ExportOptions {
    bool vectors = true;
};

// Hands the export to `sink` in pieces of about `piece_bytes`; stops early (and succeeds)
// when `sink` answers false. Fails when the graph file is corrupt.
Status write_export(ProjectFiles& files, const ExportOptions& options, uint64_t now_ms,
                    const std::function<bool(std::string_view)>& sink,
                    size_t piece_bytes = size_t{1} << 20);

}  // namespace ekke::store
