#include "vectordb/chain_links.hpp"

#include <algorithm>

#include "vectordb/graph_access.hpp"
#include "vectordb/similarity.hpp"

namespace ekke::vectordb {

ChainLinks::ChainLinks(const Graph& graph, std::span<const EmbeddedChunk> chunks,
                       uint64_t link_count)
    : chunks_(chunks),
      link_count_(link_count),
      version_(graph.version()),
      first_id_(graph.next_id()),
      existing_(chunks.size()),
      links_(chunks.size()) {
    for (const auto& c : chunks) {
        const RowBlock* block = GraphAccess::block_of_dim(graph, c.embed.size());
        rows_.try_emplace(c.embed.size(), block ? block->size() : 0);
    }
}

bool ChainLinks::score(const Graph& graph, size_t begin, size_t end) {
    if (!holds_for(graph)) return false;
    end = std::min(end, chunks_.size());
    // The chunks of each length are scored together, in one pass over that length's rows.
    std::unordered_map<size_t, std::vector<size_t>> by_dim;
    for (size_t i = begin; i < end; ++i) {
        existing_[i].clear();
        by_dim[chunks_[i].embed.size()].push_back(i);
    }
    if (link_count_ == 0) return true;
    for (const auto& [dim, which] : by_dim) {
        const RowBlock* block = GraphAccess::block_of_dim(graph, dim);
        if (!block) continue;
        std::vector<std::span<const float>> queries;
        for (size_t i : which) queries.emplace_back(chunks_[i].embed);
        auto tops = top_rows_many(*block, queries, link_count_);
        for (size_t q = 0; q < which.size(); ++q)
            for (const auto& r : tops[q]) existing_[which[q]].push_back({r, block->key(r.row)});
    }
    return true;
}

void ChainLinks::finish() {
    // Each chunk's row goes after the rows stored now and the earlier chunks of its length,
    // as the insert lays them out; ties between equal scores go to the lower row, as in a scan.
    std::vector<uint32_t> row_of(chunks_.size());
    std::vector<float> norm_of(chunks_.size());
    std::unordered_map<size_t, size_t> next_row = rows_;
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const auto& e = chunks_[i].embed;
        row_of[i] = static_cast<uint32_t>(next_row[e.size()]++);
        norm_of[i] = vector_norm(e.data(), e.size());
    }
    std::vector<std::pair<RowScore, uint64_t>> candidates;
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
            candidates.push_back(
                {{cosine_from(dot, norm_of[j], query_norm), row_of[j]}, first_id_ + j});
        }
        size_t keep = static_cast<size_t>(std::min<uint64_t>(link_count_, candidates.size()));
        std::partial_sort(
            candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep), candidates.end(),
            [](const auto& a, const auto& b) { return ranks_before(a.first, b.first); });
        for (size_t c = 0; c < keep; ++c) links_[i].push_back(candidates[c].second);
    }
    chunks_ = {};  // the insert takes the chunks; the plan keeps only the links
}

}  // namespace ekke::vectordb
