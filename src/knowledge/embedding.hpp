#pragma once
// Model calls on behalf of knowledge work: each holds a model-call slot while it waits,
// and runs on a copy of the current embedder so no lock is held during the network call.
#include <span>
#include <string>
#include <vector>

#include "knowledge/context.hpp"
#include "knowledge/spaces.hpp"
#include "util/failure.hpp"
#include "vectordb/chain_links.hpp"
#include "vectordb/graph.hpp"

namespace ekke::knowledge {

// The embedder as it is now, copied out of its lock.
services::Embedder current_embedder(const Context& context);

// A vector and the space of the model that made it.
struct Embedded {
    std::vector<float> vector;
    vectordb::EmbeddingSpace space;
};
// Vectors of several texts, all made by one model with one length.
struct EmbeddedTexts {
    std::vector<std::vector<float>> vectors;
    vectordb::EmbeddingSpace space;
};

// provider_busy when every model-call slot is taken, provider_failed with the provider's
// error when the call fails.
Outcome<Embedded> embed_query(const Context& context, const std::string& text);
// Every text, in order, under one slot; the first failure ends the work. Vectors of
// different lengths from one model are a provider failure.
Outcome<EmbeddedTexts> embed_texts(const Context& context, const std::vector<std::string>& texts);

// The failure for a model-call slot that could not be had.
Failure provider_busy(const Context& context);

// Scores the links of a text's chunks against the graph in brief shared holds of its lock,
// so searches go on meanwhile and the insert holds the write lock for no scan. A change to
// the graph in between starts the scoring over; after a few such changes the plan is left
// unfinished and the insert scores the links itself.
// The chunks' vectors are in `space` (which the graph may not know yet: the insert adds it).
vectordb::ChainLinks plan_chain_links(const Locked<vectordb::Graph>& graph,
                                      std::span<const vectordb::EmbeddedChunk> chunks,
                                      uint64_t link_count, const vectordb::EmbeddingSpace& space);

}  // namespace ekke::knowledge
