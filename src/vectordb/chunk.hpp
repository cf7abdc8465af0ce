#pragma once
// Cutting text into overlapping chunks, and the topic list of new nodes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ekke::vectordb {

// Cuts UTF-8 text into chunks of `chunk_size` bytes (plus up to three to finish a character)
// that overlap by about `overlap` bytes; the last chunk ends at the end of the text. A text
// of at most `chunk_size` bytes, the empty text included, is one chunk. Callers normalise
// first (chunk_size >= 1, overlap < chunk_size); other values are clamped the same way here.
std::vector<std::string> chunk_text(std::string_view text, uint64_t chunk_size, uint64_t overlap);

// The kind first, then the extra topics trimmed, without empty entries and duplicates.
std::vector<std::string> build_topics(std::string_view kind,
                                      const std::optional<std::vector<std::string>>& extra);

}  // namespace ekke::vectordb
