#include "vectordb/chain_links.hpp"

#include <algorithm>

#include "vectordb/graph_access.hpp"
#include "vectordb/similarity.hpp"

namespace ekke::vectordb {

namespace {

bool candidate_before(const RowScore& a, uint32_t a_block, const RowScore& b, uint32_t b_block) {
    if (ranks_before(a, b)) return true;
    if (ranks_before(b, a)) return false;
    return a_block < b_block;
}

}  // namespace

ChainLinks::ChainLinks(const Graph& graph, std::span<const EmbeddedChunk> chunks,
                       uint64_t link_count, SpaceId space)
    : chunks_(chunks),
      link_count_(link_count),
      space_(space),
      version_(graph.version()),
      first_id_(graph.next_id()),
      existing_(chunks.size()),
      links_(chunks.size()) {
    // A length with no block yet gets the next one, in the order the insert makes them.
    size_t next_block = GraphAccess::block_count(graph);
    for (const auto& c : chunks) {
        size_t dim = c.embed.size();
        if (targets_.contains(dim)) continue;
        if (auto b = GraphAccess::find_block(graph, space, dim))
            targets_.emplace(dim, Target{*b, GraphAccess::block_at(graph, *b).size()});
        else
            targets_.emplace(dim, Target{static_cast<uint32_t>(next_block++), 0});
    }
}

bool ChainLinks::score(const Graph& graph, size_t begin, size_t end) {
    if (!holds_for(graph)) return false;
    end = std::min(end, chunks_.size());
    // The chunks of each length are scored together, in one pass over each block they see.
    std::unordered_map<size_t, std::vector<size_t>> by_dim;
    for (size_t i = begin; i < end; ++i) {
        existing_[i].clear();
        by_dim[chunks_[i].embed.size()].push_back(i);
    }
    if (link_count_ == 0) return true;
    for (const auto& [dim, which] : by_dim) {
        std::vector<std::span<const float>> queries;
        for (size_t i : which) queries.emplace_back(chunks_[i].embed);
        for (uint32_t b : GraphAccess::blocks_in_scope(graph, dim, SpaceScope::of(space_))) {
            const RowBlock& block = GraphAccess::block_at(graph, b);
            auto tops = top_rows_many(block, queries, link_count_);
            for (size_t q = 0; q < which.size(); ++q)
                for (const auto& r : tops[q])
                    existing_[which[q]].push_back({r, b, block.key(r.row)});
        }
    }
    return true;
}

void ChainLinks::finish() {
    // Each chunk's row goes after the rows stored now and the earlier chunks of its length,
    // as the insert lays them out; ties between equal scores go to the lower row, then the
    // lower block, as in a search.
    std::vector<uint32_t> row_of(chunks_.size());
    std::vector<float> norm_of(chunks_.size());
    std::unordered_map<size_t, Target> next = targets_;
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const auto& e = chunks_[i].embed;
        row_of[i] = static_cast<uint32_t>(next.at(e.size()).rows++);
        norm_of[i] = vector_norm(e.data(), e.size());
    }
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < chunks_.size(); ++i) {
        links_[i].clear();
        if (link_count_ == 0) continue;
        const auto& query = chunks_[i].embed;
        const float query_norm = vector_norm(query.data(), query.size());
        candidates = existing_[i];
        for (size_t j = 0; j < i; ++j) {
            const auto& other = chunks_[j].embed;
            if (other.size() != query.size()) continue;
            float dot = 0;
            dot_rows(query.data(), other.data(), 0, query.size(), 1, &dot);
            candidates.push_back({{cosine_from(dot, norm_of[j], query_norm), row_of[j]},
                                  targets_.at(other.size()).block,
                                  first_id_ + j});
        }
        size_t keep = static_cast<size_t>(std::min<uint64_t>(link_count_, candidates.size()));
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep),
                          candidates.end(), [](const Candidate& a, const Candidate& b) {
                              return candidate_before(a.r, a.block, b.r, b.block);
                          });
        for (size_t c = 0; c < keep; ++c) links_[i].push_back(candidates[c].key);
    }
    chunks_ = {};  // the insert takes the chunks; the plan keeps only the links
}

}  // namespace ekke::vectordb
