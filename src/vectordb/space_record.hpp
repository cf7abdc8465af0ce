#pragma once
// The record of which embedding space made each vector of a graph file, kept beside it
// (the graph file's layout has no room for it). It belongs to exactly one graph file: it
// carries that file's size and content hash, and a record that does not match the file it
// is loaded with is ignored (every vector is then of unknown origin), never trusted.
//
// Layout: "EKKESP01", u64 graph file size, u64 graph content hash (ContentHash), u64 space
// count, each space as text provider, text model, u64 length; then u64 N and N u16 space
// numbers, one per entry of the graph file in file order (0 = unknown). Integers
// little-endian, texts as u64 byte length and UTF-8 bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "vectordb/space.hpp"

namespace ekke::vectordb {

inline constexpr std::string_view kSpaceRecordMagic = "EKKESP01";

struct SpaceRecord {
    uint64_t graph_size = 0;
    uint64_t graph_hash = 0;
    std::vector<EmbeddingSpace> spaces;  // entry i has the number i + 1
    std::vector<uint16_t> entry_spaces;  // per graph-file entry, in file order
};

std::string encode_space_record(const SpaceRecord& record);
// Fails on a wrong magic, truncated data, a space number past the table or invalid UTF-8.
Result<SpaceRecord> decode_space_record(std::string_view bytes);
// The record at `path`, or nothing when it is missing or does not decode (either way the
// graph's vectors are then of unknown origin).
std::optional<SpaceRecord> read_space_record(const std::filesystem::path& path);

}  // namespace ekke::vectordb
