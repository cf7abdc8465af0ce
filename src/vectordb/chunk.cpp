#include "vectordb/chunk.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace ekke::vectordb {
namespace {

// First character boundary at or after `pos` (the text length when `pos` is past it).
size_t ceil_char_boundary(std::string_view text, size_t pos) {
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return std::min(pos, text.size());
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, uint64_t chunk_size, uint64_t overlap) {
    // Out-of-range settings would stop the cut from advancing; clamp them like the callers do.
    chunk_size = std::max<uint64_t>(chunk_size, 1);
    overlap = std::min(overlap, chunk_size - 1);
    if (text.size() <= chunk_size) return {std::string(text)};

    std::vector<std::string> chunks;
    size_t start = 0;
    for (;;) {
        // chunk_size < text.size() here, so no sum below can overflow.
        size_t target = start + static_cast<size_t>(chunk_size);
        size_t end = target >= text.size() ? text.size() : ceil_char_boundary(text, target);
        chunks.emplace_back(text.substr(start, end - start));
        if (end == text.size()) break;
        start = ceil_char_boundary(text, target - static_cast<size_t>(overlap));
        if (start >= text.size()) break;
    }
    return chunks;
}

std::vector<std::string> build_topics(std::string_view kind,
                                      const std::optional<std::vector<std::string>>& extra) {
    std::vector<std::string> topics{std::string(kind)};
    if (!extra) return topics;
    for (const auto& entry : *extra) {
        std::string_view t = utf8::trim(entry);
        if (t.empty() || std::find(topics.begin(), topics.end(), t) != topics.end()) continue;
        topics.emplace_back(t);
    }
    return topics;
}

}  // namespace ekke::vectordb
