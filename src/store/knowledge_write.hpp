#pragma once
// Embedding the texts of a graph write with a copy of the current embedder, so no
// lock is held during the network calls.
#include <string>
#include <vector>

#include "services/embedder.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"
#include "vectordb/chain_links.hpp"
#include "vectordb/graph.hpp"

namespace ekke {

// Copies the embedder out of its lock, then embeds each text in order; the first
// failure ends the work and is returned.
Result<std::vector<std::vector<float>>> embed_all(Locked<services::Embedder>& embedder,
                                                  const std::vector<std::string>& texts);

// Embeds one text with a copy of the current embedder.
Result<std::vector<float>> embed_one(Locked<services::Embedder>& embedder, const std::string& text);

// Scores the links of a text's chunks against the graph in brief shared holds of its lock,
// so searches go on meanwhile and the insert holds the write lock for no scan. A change to
// the graph in between starts the scoring over; after a few such changes the plan is left
// unfinished and the insert scores the links itself.
vectordb::ChainLinks plan_chain_links(Locked<vectordb::Graph>& graph, std::span<const vectordb::EmbeddedChunk> chunks,
                                      uint64_t link_count);

}  // namespace ekke
