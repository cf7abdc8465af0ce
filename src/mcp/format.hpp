#pragma once
// The text blocks the MCP tools answer with: a bracketed header per found node, its
// text (optionally cut to a byte budget) and one checked line per source reference;
// and the summary a write ends with.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vectordb/file_ref.hpp"
#include "vectordb/graph.hpp"
#include "vectordb/node.hpp"

namespace ekke::mcp {

// "[id|0.87]\n" + body + reference lines. `max_chars` counts bytes of the text; the
// cut falls back to a character boundary and is not marked.
std::string format_node(const vectordb::Node& node, float score, std::optional<size_t> max_chars,
                        vectordb::StalenessChecker& checker);

// "[id|role|0.87]\n" + body + reference lines.
std::string format_node_with_role(const vectordb::Node& node, vectordb::NodeRole role, float score,
                                  std::optional<size_t> max_chars,
                                  vectordb::StalenessChecker& checker);

// "[id]" + reference lines, or "[id] \"snippet\"" (at most 60 bytes of text, double
// quotes turned into single ones) when the node has no references.
std::string format_node_refs_only(const vectordb::Node& node, vectordb::StalenessChecker& checker);

// Appends "\n" + the rendered reference for each reference, in order.
void append_refs(std::string& text, const std::vector<vectordb::FileRef>& refs,
                 vectordb::StalenessChecker& checker);

// The reference count, the warnings and (with `hints`) a Tip or Note on attaching
// better references.
void append_ref_summary(std::string& text, size_t ref_count, bool has_line_start,
                        const std::vector<std::string>& warnings, bool hints);

// The two-decimal score text: 0.8734 -> "0.87".
std::string score_text(float score);

// The longest prefix of at most `max_bytes` bytes ending on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

}  // namespace ekke::mcp
