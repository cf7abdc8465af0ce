#pragma once
// The knowledge graph of one project: a map from node id to node, with its file
// format, the operations that change it and the similarity searches over it.
// Graph has no lock of its own; callers hold the shared graph lock around every call.
#include <cstdint>
#include <filesystem>
#include <unordered_map>

#include "util/result.hpp"
#include "vectordb/node.hpp"

namespace ekke::vectordb {

struct Graph {
    // Iteration order is unspecified; every search sorts its results explicitly.
    std::unordered_map<uint64_t, Node> nodes;

    // Reads a graph file in the current layout or one of the two older ones
    // (older layouts are migrated in memory, not written back).
    static Result<Graph> load_db(const std::filesystem::path& path);

    // Writes the whole graph in the current layout. The file is replaced atomically,
    // so a failed write leaves the previous file intact.
    Status save_db(const std::filesystem::path& path) const;
};

}  // namespace ekke::vectordb
