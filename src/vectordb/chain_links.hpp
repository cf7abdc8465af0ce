#pragma once
// The links insert_chunk_chain gives each chunk of a text, scored ahead of the insert against
// a graph that is only read: a large text is scored while searches go on, and the insert
// itself then holds the graph for no scan. The links are exactly those an insert into the
// same state of the graph would make.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vectordb/graph.hpp"
#include "vectordb/scan.hpp"

namespace ekke::vectordb {

class ChainLinks {
  public:
    // Starts a plan for `chunks`, whose vectors are in `space`, against the current state of
    // `graph`.
    ChainLinks(const Graph& graph, std::span<const EmbeddedChunk> chunks, uint64_t link_count,
               SpaceId space);

    // Scores chunks [begin, end) against the nodes of `graph`; false (and nothing scored)
    // when the graph changed since the plan started.
    bool score(const Graph& graph, size_t begin, size_t end);
    size_t size() const { return existing_.size(); }

    // Adds the earlier chunks of the text as candidates and settles each chunk's links.
    // Call once every chunk is scored.
    void finish();

    // True when `graph` is in the state the plan was scored against.
    bool holds_for(const Graph& graph) const { return graph.version() == version_; }
    uint64_t first_id() const { return first_id_; }
    SpaceId space() const { return space_; }
    // The ids chunk `i` links to, best first.
    const std::vector<uint64_t>& links(size_t i) const { return links_[i]; }

  private:
    // A stored row a chunk may link to: its score, block and key.
    struct Candidate {
        RowScore r;
        uint32_t block;
        uint64_t key;
    };
    // Where the chunks of one length go: their block (existing or the one the insert will
    // make) and the rows already in it.
    struct Target {
        uint32_t block;
        size_t rows;
    };

    std::span<const EmbeddedChunk> chunks_;
    uint64_t link_count_;
    SpaceId space_;
    uint64_t version_;
    uint64_t first_id_;
    std::unordered_map<size_t, Target> targets_;    // by embedding length
    std::vector<std::vector<Candidate>> existing_;  // best stored rows per chunk
    std::vector<std::vector<uint64_t>> links_;
};

// Adds the chunks of one text, whose vectors are in `space`, in order with `add_node` (each
// with the same topics and references), chains them through prev/next, and returns the new
// ids in chunk order.
// Each chunk is linked against the graph as it stands, earlier chunks included: with the
// links scored ahead by `plan` when it still holds for `graph`, otherwise (or with no plan)
// scored now.
std::vector<uint64_t> insert_chunk_chain(Graph& graph, std::vector<EmbeddedChunk> chunks,
                                         const std::vector<std::string>& topics,
                                         const std::vector<FileRef>& file_refs, uint64_t link_count,
                                         SpaceId space, const ChainLinks* plan);

}  // namespace ekke::vectordb
