#pragma once
// Inside view of the graph's storage for the vectordb code that works on rows directly
// (the searches and the file codec). Not for use outside src/vectordb.
#include <optional>
#include <vector>

#include "vectordb/graph.hpp"

namespace ekke::vectordb {

struct GraphAccess {
    // The blocks a query of length `dim` is compared with in `scope`, by index.
    static std::vector<uint32_t> blocks_in_scope(const Graph& g, size_t dim, SpaceScope scope) {
        std::vector<uint32_t> out;
        for (size_t b = 0; b < g.blocks_.size(); ++b)
            if (g.blocks_[b].dim() == dim && scope.takes(g.block_space_[b]))
                out.push_back(static_cast<uint32_t>(b));
        return out;
    }
    // The index of the block of `space` and length `dim`, if there is one.
    static std::optional<uint32_t> find_block(const Graph& g, SpaceId space, size_t dim) {
        for (size_t b = 0; b < g.blocks_.size(); ++b)
            if (g.blocks_[b].dim() == dim && g.block_space_[b] == space)
                return static_cast<uint32_t>(b);
        return std::nullopt;
    }
    static const RowBlock& block_at(const Graph& g, uint32_t b) { return g.blocks_[b]; }
    static size_t block_count(const Graph& g) { return g.blocks_.size(); }
    static const RowBlock& block(const Graph& g, const NodeInfo& info) {
        return g.blocks_[info.block_];
    }
    static uint32_t row(const NodeInfo& info) { return info.row_; }
    static uint32_t block_index(const NodeInfo& info) { return info.block_; }
    static void set_row(NodeInfo& info, uint32_t row) { info.row_ = row; }

    static Graph::Nodes& nodes(Graph& g) { return g.nodes_; }
    static std::vector<RowBlock>& blocks(Graph& g) { return g.blocks_; }
    static uint32_t block_for(Graph& g, SpaceId space, size_t dim) {
        return g.block_for(space, dim);
    }
    static std::vector<EmbeddingSpace>& spaces(Graph& g) { return g.spaces_; }
    static void defer_keywords(Graph& g) { g.defer_keywords(); }
    static void place(NodeInfo& info, size_t dim, uint32_t block, uint32_t row) {
        info.dim_ = dim;
        info.block_ = block;
        info.row_ = row;
    }
};

}  // namespace ekke::vectordb
