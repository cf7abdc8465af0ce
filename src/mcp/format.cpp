/*
 * Renders stored nodes as plain-text blocks for tool answers. Each block is a bracketed header
 * with the id, an optional role and a two-decimal score, then the node's context cut to max_chars
 * bytes at a character boundary, then one line per file reference. The shared checker judges each
 * reference's staleness for that line. format_node_refs_only shows references or a short quoted
 * snippet instead of the context, and append_ref_summary adds reference counts, warnings and hints
 * to a text.
 */
#include "mcp/format.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "util/utf8.hpp"

namespace ekke::mcp {

namespace {

// Cap in bytes for the fallback snippet; the boundary cut can make it shorter.
constexpr size_t kSnippetBytes = 60;

std::string_view body(const std::string& context, std::optional<size_t> max_chars) {
    // No limit, or a limit at least the context's size, returns the whole context uncut.
    if (!max_chars || *max_chars >= context.size()) return context;
    return cut_at_char_boundary(context, *max_chars);
}

std::string block(std::string header, const vectordb::Node& node, std::optional<size_t> max_chars,
                  vectordb::StalenessChecker& checker) {
    std::string text = std::move(header);
    text += '\n';
    text += body(node.context, max_chars);
    append_refs(text, node.file_refs, checker);
    return text;
}

}  // namespace

std::string score_text(float score) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(score));
    // snprintf returns the length it wanted, so it is clamped to the buffer minus its terminator;
    // a negative result gives an empty string. For example, 0.876 becomes "0.88".
    return std::string(buf, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1) : 0);
}

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
    if (max_bytes >= text.size()) return text;
    // Trims to a character boundary at or below max_bytes, so a multi-byte UTF-8 character is not
    // split.
    return text.substr(0, utf8::floor_char_boundary(text, max_bytes));
}

// "[a|b|c]". Built by appending: GCC 12 misreads "[" + std::string at -O3 as an overflow.
static std::string bracketed(std::initializer_list<std::string_view> parts) {
    std::string out = "[";
    bool first = true;
    for (std::string_view part : parts) {
        // A separator goes before every part but the first, so {"7", "0.88"} gives "[7|0.88]".
        if (!first) out += '|';
        first = false;
        out.append(part);
    }
    out += ']';
    return out;
}

std::string format_node(const vectordb::Node& node, float score, std::optional<size_t> max_chars,
                        vectordb::StalenessChecker& checker) {
    return block(bracketed({std::to_string(node.id), score_text(score)}), node, max_chars, checker);
}

std::string format_node_with_role(const vectordb::Node& node, vectordb::NodeRole role, float score,
                                  std::optional<size_t> max_chars,
                                  vectordb::StalenessChecker& checker) {
    return block(bracketed({std::to_string(node.id), vectordb::role_name(role), score_text(score)}),
                 node, max_chars, checker);
}

std::string format_node_refs_only(const vectordb::Node& node, vectordb::StalenessChecker& checker) {
    std::string text = bracketed({std::to_string(node.id)});
    // A node with references shows only those, with no snippet of its context.
    if (!node.file_refs.empty()) {
        append_refs(text, node.file_refs, checker);
        return text;
    }
    std::string snippet(cut_at_char_boundary(node.context, kSnippetBytes));
    // Double quotes become single ones, so the snippet cannot close its surrounding quotes early.
    std::replace(snippet.begin(), snippet.end(), '"', '\'');
    text += " \"" + snippet + "\"";
    return text;
}

void append_refs(std::string& text, const std::vector<vectordb::FileRef>& refs,
                 vectordb::StalenessChecker& checker) {
    for (const auto& ref : refs) {
        text += '\n';
        text += vectordb::format_ref(ref, checker.check(ref));
    }
}

void append_ref_summary(std::string& text, size_t ref_count, bool has_line_start,
                        const std::vector<std::string>& warnings, bool hints) {
    if (ref_count > 0) text += ", source refs: " + std::to_string(ref_count);
    for (const auto& warning : warnings) text += "\nWarning: " + warning;
    if (!hints) return;
    // The tip appears only when references exist without line_start, and the note only when there
    // are none; hints=false skips both but still keeps the count and the warnings.
    if (ref_count > 0 && !has_line_start)
        text += "\nTip: pass line_start/line_end so recalls read only the relevant lines.";
    else if (ref_count == 0)
        text +=
            "\nNote: no source refs attached — pass files[] (absolute path + line range) when this "
            "concerns "
            "specific code.";
}

}  // namespace ekke::mcp
