#pragma once
// Byte layout of the graph file.
//
// Current layout: "EKKEDB02", u64 N, then N entries of (u64 key, node record). All integers
// little-endian; texts and lists are prefixed by a u64 count; options are a tag byte (0 or 1)
// followed by the value when 1. Layout 1 ("EKKEDB01") lacks `file_refs`; the legacy layout
// has no magic and lacks both `topics` and `file_refs`.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "vectordb/graph.hpp"
#include "vectordb/space_record.hpp"

namespace ekke::vectordb {

inline constexpr std::string_view kMagicCurrent = "EKKEDB02";
inline constexpr std::string_view kMagicV1 = "EKKEDB01";

// The complete file contents (magic included) of the graph in the current layout.
std::string encode_graph(const Graph& graph);

// Writes the same bytes to `fd` without building them in memory first: embedding rows
// and texts go to the kernel straight from the graph, which must not change meanwhile.
// With `record`, also fills it in: the spaces of the entries written, and the size and
// hash of the bytes.
Status write_graph_file(int fd, const Graph& graph, SpaceRecord* record = nullptr);

// Writes the graph file at `graph_path` and the record of its spaces at `spaces_path`, each
// replaced atomically, the graph first. A crash between the two leaves a record that does
// not match the new graph file, which a load then ignores.
Status save_graph_files(const Graph& graph, const std::filesystem::path& graph_path,
                        const std::filesystem::path& spaces_path);

// The graph at `graph_path` with the spaces recorded at `spaces_path` when that record
// belongs to it (a missing, unreadable or foreign record leaves every vector of unknown
// origin).
Result<Graph> load_graph_files(const std::filesystem::path& graph_path,
                               const std::filesystem::path& spaces_path);

// Decodes file contents in whichever layout they announce (legacy when no magic).
// Bytes after the last entry are ignored; a repeated key replaces the earlier entry.
// The bytes are worked through in windows; `consumed(n)`, when given, is told that the
// first n bytes are no longer needed (a mapped file can then drop those pages).
// With `record`, every vector is put in the space the record gives its entry, when the
// record was made for exactly these bytes; otherwise (and without one) all vectors are of
// unknown origin.
Result<Graph> decode_graph(std::string_view bytes, const std::function<void(size_t)>& consumed = {},
                           const SpaceRecord* record = nullptr);

}  // namespace ekke::vectordb
