#pragma once
// Which embedding model made which vectors, as every caller sees it: the space a vector
// from the current embedder belongs to, and what a search could not look at because its
// notes were made by another model.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "services/embedder.hpp"
#include "vectordb/graph.hpp"
#include "vectordb/space.hpp"

namespace ekke::knowledge {

// The space of a vector of length `dim` made by `embedder`.
vectordb::EmbeddingSpace space_made_by(const services::Embedder& embedder, size_t dim);

// Notes a search did not compare with its query: made by another model, or of another length.
struct Unsearched {
    struct Group {
        std::optional<vectordb::EmbeddingSpace> space;  // absent: an unknown model
        size_t dim = 0;
        size_t nodes = 0;
    };
    std::vector<Group> groups;  // unknown models first, then by space number
    size_t nodes = 0;
    vectordb::EmbeddingSpace searched;  // the space the query was made in

    bool empty() const { return nodes == 0; }
    // One line naming how many notes were not searched, which models made them and what to
    // do; empty when every note was searched.
    std::string notice() const;
};

// What a search with a query made in `searched` leaves out of `graph`.
Unsearched unsearched(const vectordb::Graph& graph, const vectordb::EmbeddingSpace& searched);

// A search's hits and what it could not look at.
template <class Hits>
struct Searched {
    Hits hits;
    Unsearched unsearched;
};

// The active embedder and the project's spaces, as the spaces route and the dashboard show
// them. Made from what the graph records: the model server is never called.
struct SpacesReport {
    struct Row {
        std::optional<vectordb::EmbeddingSpace> space;  // absent: an unknown model
        size_t dim = 0;
        size_t nodes = 0;
        bool searched = false;  // whether a search with the active embedder compares with them
    };
    std::string provider;  // the active embedder's
    std::string model;
    std::optional<size_t> dim;  // known once the project holds a vector of the active model
    std::vector<Row> spaces;
    // Notes a search with the active embedder leaves out; unknown until its length is known.
    std::optional<size_t> unsearched;
};
SpacesReport spaces_report(const vectordb::Graph& graph, const services::Embedder& active);

// The space the active embedder's vectors are in, when the graph records its length.
std::optional<vectordb::EmbeddingSpace> recorded_space(const vectordb::Graph& graph,
                                                       const services::Embedder& active);

}  // namespace ekke::knowledge
