#pragma once
// Cosine similarity in single precision, the measure every search ranks by, and the
// pieces the scan over stored rows uses: a dot product and a norm.
#include <cstddef>
#include <span>

namespace ekke::vectordb {

// dot(a, b) / (|a| * |b| + 1e-8) over the first `n` positions of both arrays.
// An all-zero vector scores 0 against everything; n == 0 scores 0.
float cosine_similarity(const float* a, const float* b, size_t n);

// Cosine over the first a.size() positions; `b` must be at least as long as `a`.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// sqrt(sum of squares) of the first `n` floats: the |a| of the cosine.
float vector_norm(const float* a, size_t n);

// The cosine from a dot product and both norms, with the same +1e-8 guard.
inline float cosine_from(float dot, float norm_a, float norm_b) {
    return dot / (norm_a * norm_b + 1e-8f);
}

// Dot products of `query` (length `n`) with `count` rows laid out `stride` floats apart:
// out[i] = dot(query, rows + i * stride).
void dot_rows(const float* query, const float* rows, size_t stride, size_t n, size_t count,
              float* out);

}  // namespace ekke::vectordb
