#pragma once
// Inside view of the graph's storage for the vectordb code that works on rows directly
// (the searches and the file codec). Not for use outside src/vectordb.
#include "vectordb/graph.hpp"

namespace ekke::vectordb {

struct GraphAccess {
    static const RowBlock* block_of_dim(const Graph& g, size_t dim) {
        for (const auto& b : g.blocks_)
            if (b.dim() == dim) return &b;
        return nullptr;
    }
    static const RowBlock& block(const Graph& g, const NodeInfo& info) {
        return g.blocks_[info.block_];
    }
    static uint32_t row(const NodeInfo& info) { return info.row_; }
    static uint32_t block_index(const NodeInfo& info) { return info.block_; }
    static void set_row(NodeInfo& info, uint32_t row) { info.row_ = row; }

    static Graph::Nodes& nodes(Graph& g) { return g.nodes_; }
    static std::vector<RowBlock>& blocks(Graph& g) { return g.blocks_; }
    static uint32_t block_for(Graph& g, size_t dim) { return g.block_for(dim); }
    static void rebuild_keywords(Graph& g) { g.rebuild_keywords(); }
    static void place(NodeInfo& info, size_t dim, uint32_t block, uint32_t row) {
        info.dim_ = dim;
        info.block_ = block;
        info.row_ = row;
    }
};

}  // namespace ekke::vectordb
