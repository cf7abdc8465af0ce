#pragma once
// Deterministic text embeddings for the fake model servers: a signed bag of
// words, hashed into `dims` buckets and scaled to unit length. Texts sharing
// words are similar; unrelated texts are near orthogonal. The empty text (or one
// without letters or digits) gives the zero vector.
#include <cstddef>
#include <string_view>
#include <vector>

namespace ekke::fake {

inline constexpr size_t default_embedding_dims = 64;

std::vector<float> text_embedding(std::string_view text, size_t dims = default_embedding_dims);

}  // namespace ekke::fake
