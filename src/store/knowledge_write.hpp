#pragma once
// Embedding the texts of a graph write with a copy of the current embedder, so no
// lock is held during the network calls.
#include <string>
#include <vector>

#include "services/embedder.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace ekke {

// Copies the embedder out of its lock, then embeds each text in order; the first
// failure ends the work and is returned.
Result<std::vector<std::vector<float>>> embed_all(Locked<services::Embedder>& embedder,
                                                  const std::vector<std::string>& texts);

// Embeds one text with a copy of the current embedder.
Result<std::vector<float>> embed_one(Locked<services::Embedder>& embedder, const std::string& text);

}  // namespace ekke
