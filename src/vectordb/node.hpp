#pragma once
// The node record of the knowledge graph and its JSON form.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ekke::vectordb {

// A source-file range a node was drawn from, with the SHA-256 of its lines
// (absent when the file could not be read when the reference was stored).
struct FileRef {
    std::string path;
    std::optional<uint32_t> line_start;
    std::optional<uint32_t> line_end;
    std::optional<std::string> hash;

    bool operator==(const FileRef&) const = default;
};

// One chunk of knowledge with its embedding: what goes into the graph and what searches
// return. Field order is the order of the graph file and of the JSON keys.
struct Node {
    uint64_t id = 0;
    std::vector<float> embed;
    std::string context;
    std::vector<std::string> topics;
    std::vector<FileRef> file_refs;
    std::optional<uint64_t> next;
    std::optional<uint64_t> prev;
    std::vector<uint64_t> linked;
};

// What the graph keeps of a node besides its embedding, which lives in the graph's
// contiguous store; Graph::embedding(key) reads it and dimension() gives its length.
// Only the graph creates and changes these.
class NodeInfo {
  public:
    uint64_t id = 0;
    std::string context;
    std::vector<std::string> topics;
    std::vector<FileRef> file_refs;
    std::optional<uint64_t> next;
    std::optional<uint64_t> prev;
    std::vector<uint64_t> linked;

    // Length of the node's embedding.
    size_t dimension() const { return dim_; }

  private:
    friend class Graph;
    friend struct GraphAccess;
    size_t dim_ = 0;
    uint32_t block_ = 0;  // which group of equal-length rows
    uint32_t row_ = 0;    // row inside that group
};

// {"path", "line_start", "line_end", "hash"} in this order, absent values as null.
nlohmann::ordered_json file_ref_to_json(const FileRef& ref);

// {"id", "embed", "context", "topics", "file_refs", "next", "prev", "linked"} in this order;
// every key present, embedding floats in their shortest 32-bit form (non-finite as null).
nlohmann::ordered_json node_to_json(const Node& node);
nlohmann::ordered_json node_to_json(const NodeInfo& info, std::span<const float> embed);

}  // namespace ekke::vectordb
