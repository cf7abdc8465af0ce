#pragma once
// Byte layout of the graph file.
//
// Current layout: "EKKEDB02", u64 N, then N entries of (u64 key, node record). All integers
// little-endian; texts and lists are prefixed by a u64 count; options are a tag byte (0 or 1)
// followed by the value when 1. Layout 1 ("EKKEDB01") lacks `file_refs`; the legacy layout
// has no magic and lacks both `topics` and `file_refs`.
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "vectordb/graph.hpp"

namespace ekke::vectordb {

inline constexpr std::string_view kMagicCurrent = "EKKEDB02";
inline constexpr std::string_view kMagicV1 = "EKKEDB01";

// The complete file contents (magic included) of the graph in the current layout.
std::string encode_graph(const Graph& graph);

// Writes the same bytes to `fd` without building them in memory first: embedding rows
// and texts go to the kernel straight from the graph, which must not change meanwhile.
Status write_graph_file(int fd, const Graph& graph);

// Decodes file contents in whichever layout they announce (legacy when no magic).
// Bytes after the last entry are ignored; a repeated key replaces the earlier entry.
// The bytes are worked through in windows; `consumed(n)`, when given, is told that the
// first n bytes are no longer needed (a mapped file can then drop those pages).
Result<Graph> decode_graph(std::string_view bytes,
                           const std::function<void(size_t)>& consumed = {});

}  // namespace ekke::vectordb
