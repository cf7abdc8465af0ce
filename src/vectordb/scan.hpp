#pragma once
// The similarity scan: scores every row of one row block (or a chosen subset) against a
// query and keeps the best `k`. Large scans are split over all cores in disjoint row
// ranges, each keeping its own best `k`, merged at the end.
#include <cstdint>
#include <span>
#include <vector>

#include "vectordb/row_block.hpp"

namespace ekke::vectordb {

struct RowScore {
    float score;
    uint32_t row;
};

// Higher score first; NaN after every number (and equal to other NaNs); then lower row.
bool ranks_before(const RowScore& x, const RowScore& y);

// The `k` best rows of `block` against `query` (of length block.dim()), best first.
// With `rows`, only those rows are scored.
std::vector<RowScore> top_rows(const RowBlock& block, std::span<const float> query, uint64_t k,
                               const std::vector<uint32_t>* rows = nullptr);

// top_rows for several queries of length block.dim() in one pass over the rows: each tile
// of rows is scored against every query while it is in cache. Result i is exactly
// top_rows(block, queries[i], k).
std::vector<std::vector<RowScore>> top_rows_many(const RowBlock& block,
                                                 std::span<const std::span<const float>> queries,
                                                 uint64_t k);

// Cosine of one row against the query whose norm is `query_norm`.
float score_row(const RowBlock& block, uint32_t row, std::span<const float> query,
                float query_norm);

}  // namespace ekke::vectordb
