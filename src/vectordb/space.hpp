#pragma once
// Embedding spaces: which model made a vector. Vectors of two models are not comparable,
// even when they have the same length, so every vector carries the space it was made in
// and every search compares a query only with vectors of its own space.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace ekke::vectordb {

// A model that made vectors: the provider ("ollama", "openai"), its model name and the
// length of what it returns.
struct EmbeddingSpace {
    std::string provider;
    std::string model;
    size_t dim = 0;

    bool operator==(const EmbeddingSpace&) const = default;
    // "openai/text-embedding-3-small (1024 floats)".
    std::string label() const;
};

// A project's number for a space: 1 and up name an entry of the graph's space table;
// 0 is "unknown": vectors from a graph file without a record of their model.
using SpaceId = uint32_t;
inline constexpr SpaceId kUnknownSpace = 0;
// The largest number a space can have (the space record stores them in 16 bits).
inline constexpr SpaceId kMaxSpaceId = std::numeric_limits<uint16_t>::max();

// Which stored vectors a query may be compared with. A query is always compared only with
// vectors of its own length; within that length, a scope of one space also takes vectors
// of unknown origin (older graphs are searched as they always were), and `every_space`
// takes all of them (tools that build graphs by hand, benchmarks).
class SpaceScope {
  public:
    static SpaceScope every_space() { return SpaceScope(true, kUnknownSpace); }
    // Vectors of `space` and of unknown origin.
    static SpaceScope of(SpaceId space) { return SpaceScope(false, space); }
    // Only vectors of unknown origin: the query's model made nothing in this graph yet.
    static SpaceScope unknown_only() { return SpaceScope(false, kNoSpace); }

    bool takes(SpaceId space) const { return every_ || space == kUnknownSpace || space == space_; }
    bool every() const { return every_; }

  private:
    static constexpr SpaceId kNoSpace = std::numeric_limits<SpaceId>::max();
    SpaceScope(bool every, SpaceId space) : every_(every), space_(space) {}
    bool every_;
    SpaceId space_;
};

// How many of a graph's nodes are in one space with one vector length.
struct SpaceCount {
    SpaceId space = kUnknownSpace;
    size_t dim = 0;
    size_t nodes = 0;
};

}  // namespace ekke::vectordb
