#pragma once
// Byte layout of the graph file.
//
// Current layout: "EKKEDB02", u64 N, then N entries of (u64 key, node record). All integers
// little-endian; texts and lists are prefixed by a u64 count; options are a tag byte (0 or 1)
// followed by the value when 1. Layout 1 ("EKKEDB01") lacks `file_refs`; the legacy layout
// has no magic and lacks both `topics` and `file_refs`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One entry of a graph file as GraphFileEntries reads it.
struct GraphFileEntry {
    uint64_t key = 0;
    Node node;               // everything but the embedding (`node.embed` stays empty)
    std::string_view embed;  // the embedding's floats, little-endian, in the file's bytes
    size_t dim = 0;          // number of floats
    SpaceId space = kUnknownSpace;
};

// Reads the entries of a graph file one at a time without building the graph, so a reader
// of a large file (an export) holds one entry at a time. The bytes must outlive it.
class GraphFileEntries {
  public:
    // Checks the layout and the entry count, and whether `record` was made for exactly these
    // bytes (one pass of hashing); without a matching record every space is unknown.
    // `passed(begin, end)`, when given, is told of each window of bytes the hashing is done
    // with (a mapped file can drop those pages).
    static Result<GraphFileEntries> open(std::string_view bytes, const SpaceRecord* record,
                                         const std::function<void(size_t, size_t)>& passed = {});

    uint64_t count() const { return count_; }
    // The spaces the record gives (entry i has the number i + 1); empty when not believed.
    const std::vector<EmbeddingSpace>& spaces() const { return spaces_; }
    // The next entry, nothing after the last; a corrupt entry fails.
    Result<std::optional<GraphFileEntry>> next();
    // Bytes of the file read so far.
    size_t position() const { return pos_; }

  private:
    GraphFileEntries() = default;
    std::string_view bytes_;
    int layout_ = 0;
    size_t pos_ = 0;
    uint64_t count_ = 0, read_ = 0;
    std::vector<EmbeddingSpace> spaces_;
    std::vector<uint16_t> entry_spaces_;
};

}  // namespace ekke::vectordb
