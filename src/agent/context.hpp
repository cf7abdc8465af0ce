#pragma once
// The knowledge context wrapped around a chat question: a spread search of the
// active graph, rendered as one block per result.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/locked.hpp"
#include "vectordb/graph.hpp"

namespace ekke::agent {

// "[id:<id> <role> score:<two decimals>]\n<context>", then "\n[source: <path>]" (or
// "<path>:<start>-<end>" when both lines are known) per file reference; blocks are
// joined by a blank line. No results give the empty text.
std::string render_context(const std::vector<vectordb::SpreadHit>& hits);

// Spread search under the graph read lock (held only for the search), then rendering.
std::string build_context(const Locked<vectordb::Graph>& graph, std::span<const float> query,
                          uint64_t k, float threshold, uint64_t spread_n);

// The score with exactly two decimals, rounded to nearest ("0.87", "NaN").
std::string two_decimals(float score);

}  // namespace ekke::agent
