#pragma once
// Model calls on behalf of knowledge work: each holds a model-call slot while it waits,
// and runs on a copy of the current embedder so no lock is held during the network call.
#include <span>
#include <string>
#include <vector>

#include "knowledge/context.hpp"
#include "util/failure.hpp"
#include "vectordb/chain_links.hpp"
#include "vectordb/graph.hpp"

namespace ekke::knowledge {

// The embedder as it is now, copied out of its lock.
services::Embedder current_embedder(const Context& context);

// provider_busy when every model-call slot is taken, provider_failed with the provider's
// error when the call fails.
Outcome<std::vector<float>> embed_query(const Context& context, const std::string& text);
// Every text, in order, under one slot; the first failure ends the work.
Outcome<std::vector<std::vector<float>>> embed_texts(const Context& context,
                                                     const std::vector<std::string>& texts);

// The failure for a model-call slot that could not be had.
Failure provider_busy(const Context& context);

// Scores the links of a text's chunks against the graph in brief shared holds of its lock,
// so searches go on meanwhile and the insert holds the write lock for no scan. A change to
// the graph in between starts the scoring over; after a few such changes the plan is left
// unfinished and the insert scores the links itself.
vectordb::ChainLinks plan_chain_links(const Locked<vectordb::Graph>& graph,
                                      std::span<const vectordb::EmbeddedChunk> chunks,
                                      uint64_t link_count);

}  // namespace ekke::knowledge
