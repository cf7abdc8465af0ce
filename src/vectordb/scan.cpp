/*
 * Ranks the rows of one RowBlock by cosine against a query. The query norm is computed once and
 * the stored row norms are reused, so only dot products are taken, in batches through dot_rows.
 * Each range of rows feeds its own TopK heap, so parallel parts share no writable state. The heaps
 * are then concatenated, and partial_sort with ranks_before picks the final best; its row
 * tie-break keeps the result independent of how many parts ran.
 */
#include "vectordb/scan.hpp"

#include <algorithm>
#include <cmath>

#include "util/work_pool.hpp"
#include "vectordb/similarity.hpp"

namespace ekke::vectordb {
namespace {

// Below this many floats (4 MiB) one thread finishes before others could be woken.
constexpr size_t kParallelFloats = size_t{1} << 20;
// Rows scored per dot_rows call, which sizes the stack buffer of dots in range().
constexpr size_t kBatch = 64;

// The best `k` seen so far, as a heap whose front is the one that ranks last.
class TopK {
  public:
    // Reserves only min(k, expected), so a huge k does not allocate slots for rows that cannot
    // arrive.
    explicit TopK(size_t k, size_t expected) : k_(k) { heap_.reserve(std::min(k, expected)); }

    // Until k items are held every offer is kept; after that, s replaces the front only if it
    // ranks before it. Example with k = 2 holding 0.9 and 0.5: offering 0.7 evicts 0.5.
    void offer(RowScore s) {
        if (heap_.size() < k_) {
            heap_.push_back(s);
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        } else if (ranks_before(s, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
            heap_.back() = s;
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        }
    }
    // In heap order, not sorted; callers sort after merging.
    std::vector<RowScore>& items() { return heap_; }

  private:
    size_t k_;
    std::vector<RowScore> heap_;
};

// With rows == nullptr every block row is scanned in order; otherwise scan positions index into
// *rows.
struct Scan {
    const RowBlock& block;
    std::span<const float> query;
    float query_norm;
    const std::vector<uint32_t>* rows;

    size_t count() const { return rows ? rows->size() : block.size(); }

    // Scores positions [begin, end) of the scan into `top`.
    void range(size_t begin, size_t end, TopK& top) const {
        float dots[kBatch];
        const size_t dim = block.dim();
        for (size_t i = begin; i < end; i += kBatch) {
            size_t n = std::min(kBatch, end - i);
            // Listed rows need not be adjacent, so each one gets its own single-row call with
            // stride 0.
            if (rows) {
                for (size_t j = 0; j < n; ++j)
                    dot_rows(query.data(), block.row((*rows)[i + j]), 0, dim, 1, &dots[j]);
            } else {
                // Adjacent rows: one call scores n rows that lie stride floats apart.
                dot_rows(query.data(), block.row(i), block.stride(), dim, n, dots);
            }
            for (size_t j = 0; j < n; ++j) {
                uint32_t r = rows ? (*rows)[i + j] : static_cast<uint32_t>(i + j);
                // Row norms were stored when the rows were written, so only the dot is computed
                // here.
                top.offer({cosine_from(dots[j], block.norm(r), query_norm), r});
            }
        }
    }
};

}  // namespace

// A strict weak order: a NaN ranks after any number, and two NaNs tie on score and fall to the
// row, so heaps and sorts stay valid with NaN scores.
bool ranks_before(const RowScore& x, const RowScore& y) {
    bool xn = std::isnan(x.score), yn = std::isnan(y.score);
    if (xn != yn) return yn;
    if (!xn && x.score != y.score) return x.score > y.score;
    return x.row < y.row;
}

float score_row(const RowBlock& block, uint32_t row, std::span<const float> query,
                float query_norm) {
    float dot = 0;
    dot_rows(query.data(), block.row(row), 0, block.dim(), 1, &dot);
    return cosine_from(dot, block.norm(row), query_norm);
}

std::vector<RowScore> top_rows(const RowBlock& block, std::span<const float> query, uint64_t k,
                               const std::vector<uint32_t>* rows) {
    Scan scan{block, query, vector_norm(query.data(), query.size()), rows};
    const size_t count = scan.count();
    // Is 0 when k is 0 or there are no rows to score, and then the result is empty.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, count));
    if (keep == 0) return {};

    // Several parts per thread, taken in turn: the caller starts at once and a pool thread
    // that wakes late takes fewer parts, instead of the caller waiting on a late half.
    size_t parts = 1;
    // Example: with 8 pool threads, 100000 rows of 768 floats is far above 2^20 floats, so parts =
    // min(32, 100000) = 32.
    if (count * std::max<size_t>(block.dim(), 1) >= kParallelFloats && work_pool::width() > 1)
        parts = std::min(work_pool::width() * 4, count);

    std::vector<RowScore> merged;
    if (parts == 1) {
        TopK top(keep, count);
        scan.range(0, count, top);
        merged = std::move(top.items());
    } else {
        std::vector<TopK> tops;
        tops.reserve(parts);
        for (size_t p = 0; p < parts; ++p) tops.emplace_back(keep, count / parts + 1);
        work_pool::run(parts, [&](size_t p) {
            // The count*p/parts boundaries tile [0, count) without gaps or overlap.
            scan.range(count * p / parts, count * (p + 1) / parts, tops[p]);
        });
        merged.reserve(keep * parts);
        for (auto& t : tops) merged.insert(merged.end(), t.items().begin(), t.items().end());
    }
    // Each part holds min(keep, its size) items, and these add up to at least keep, so
    // merged.begin() + keep is in range.
    std::partial_sort(merged.begin(), merged.begin() + static_cast<ptrdiff_t>(keep), merged.end(),
                      ranks_before);
    merged.resize(keep);
    return merged;
}

std::vector<std::vector<RowScore>> top_rows_many(const RowBlock& block,
                                                 std::span<const std::span<const float>> queries,
                                                 uint64_t k) {
    const size_t count = block.size();
    const size_t nq = queries.size();
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, count));
    std::vector<std::vector<RowScore>> out(nq);
    if (keep == 0 || nq == 0) return out;
    std::vector<float> norms(nq);
    for (size_t q = 0; q < nq; ++q) norms[q] = vector_norm(queries[q].data(), queries[q].size());

    size_t parts = 1;
    if (count * std::max<size_t>(block.dim(), 1) >= kParallelFloats && work_pool::width() > 1)
        parts = std::min(work_pool::width() * 4, count);
    // tops[p * nq + q]: the best of part p for query q.
    std::vector<TopK> tops;
    tops.reserve(parts * nq);
    for (size_t i = 0; i < parts * nq; ++i) tops.emplace_back(keep, count / parts + 1);
    constexpr size_t kTile = 16;  // rows scored against every query while in cache
    const size_t dim = block.dim();
    // Part p writes only its own nq heaps, so threads share no writable state.
    work_pool::run(parts, [&](size_t p) {
        float dots[kTile];
        size_t begin = count * p / parts, end = count * (p + 1) / parts;
        for (size_t i = begin; i < end; i += kTile) {
            size_t n = std::min(kTile, end - i);
            for (size_t q = 0; q < nq; ++q) {
                dot_rows(queries[q].data(), block.row(i), block.stride(), dim, n, dots);
                TopK& top = tops[p * nq + q];
                for (size_t j = 0; j < n; ++j) {
                    uint32_t r = static_cast<uint32_t>(i + j);
                    top.offer({cosine_from(dots[j], block.norm(r), norms[q]), r});
                }
            }
        }
    });
    for (size_t q = 0; q < nq; ++q) {
        auto& merged = out[q];
        merged.reserve(keep * parts);
        for (size_t p = 0; p < parts; ++p)
            merged.insert(merged.end(), tops[p * nq + q].items().begin(),
                          tops[p * nq + q].items().end());
        std::partial_sort(merged.begin(), merged.begin() + static_cast<ptrdiff_t>(keep),
                          merged.end(), ranks_before);
        merged.resize(keep);
    }
    return out;
}

}  // namespace ekke::vectordb
