#pragma once
// Cosine similarity in single precision, the measure every search ranks by.
#include <cstddef>
#include <span>

namespace ekke::vectordb {

// dot(a, b) / (|a| * |b| + 1e-8) over the first `n` positions of both arrays.
// An all-zero vector scores 0 against everything; n == 0 scores 0.
float cosine_similarity(const float* a, const float* b, size_t n);

// Cosine over the first a.size() positions; `b` must be at least as long as `a`.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace ekke::vectordb
