#pragma once
// The knowledge context wrapped around a chat question: the hits of a spread search of
// the active graph, rendered as one block per result.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vectordb/graph.hpp"

namespace ekke::agent {

// "[id:<id> <role> score:<two decimals>]\n<context>", then "\n[source: <path>]" (or
// "<path>:<start>-<end>" when both lines are known) per file reference; blocks are
// joined by a blank line. No results give the empty text.
std::string render_context(const std::vector<vectordb::SpreadHit>& hits);

// The score with exactly two decimals, rounded to nearest ("0.87", "NaN").
std::string two_decimals(float score);

}  // namespace ekke::agent
