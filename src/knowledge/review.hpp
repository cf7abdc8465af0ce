#pragma once
// Reviewing references one at a time (the dashboard's stale review): re-hash a reference
// once its note is checked, drop it, or point it at other lines; many in one change and
// one save. Also keeps the copies of referenced lines beside the graph file whenever a
// reference is stored or re-hashed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "knowledge/context.hpp"
#include "util/failure.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::knowledge {

// One reference of one node, named as the node stores it (path and line numbers).
struct RefTarget {
    uint64_t node_id = 0;
    std::string path;
    std::optional<uint32_t> line_start, line_end;
};

enum class RefAction { rehash, remove, repoint };

struct RefEdit {
    RefTarget target;
    RefAction action = RefAction::rehash;
    std::optional<vectordb::FileRefInput> to;  // repoint only
};

// How one edit ended: "fresh" (hashed and matching its file), "MISSING" (its file cannot be
// read now: the stored hash is kept), "removed", or "not found" (no such node or
// reference: nothing changed for it).
struct RefEditResult {
    RefTarget target;
    std::string state;
    std::optional<vectordb::FileRef> ref;  // the reference as stored now
    std::vector<std::string> warnings;
};

struct RefEdits {
    std::vector<RefEditResult> results;  // in the order given
    Status saved;
};

// Applies the edits in one graph change. A repoint to a relative path refuses the whole
// call (bad_input) before anything changes.
Outcome<RefEdits> edit_refs(const Context& context, const store::WriteOrigin& origin,
                            std::vector<RefEdit> edits);

// Keeps copies of the lines `refs` point at now in the active project's copies file
// (dropping copies no reference holds any more). Best effort: a failure only loses the copies.
void keep_ref_copies(const Context& context, std::span<const vectordb::FileRef> refs);

}  // namespace ekke::knowledge
