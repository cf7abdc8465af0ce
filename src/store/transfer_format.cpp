/*
 * Writes a project export as JSON Lines: one header line, one line per node and one line per queue
 * task. The header line is built as an ordered_json object, and task lines come from the task's
 * own JSON. Node lines are appended to a caller's string piece by piece, with each text value
 * escaped by nlohmann and each vector base64-encoded. A node's references can carry copies of
 * their lines, looked up in `copies` by the reference's hash.
 */
#include "store/transfer_format.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "vectordb/graph.hpp"

namespace ekke::store::transfer {

namespace {

// Quotes and escapes `text` as a JSON string through nlohmann, compact and with non-ASCII bytes
// kept as they are. The strict error handler makes invalid UTF-8 throw instead of being replaced,
// so a bad text stops the export rather than being altered in it.
void append_json_text(std::string& out, std::string_view text) {
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Writes the number in decimal, or the JSON literal null when the optional is empty.
template <class T>
void append_optional(std::string& out, const std::optional<T>& value) {
    if (value)
        out += std::to_string(*value);
    else
        out += "null";
}

// The inference test runs before the plan test, so a node that both accept is written as
// "inference". Every other node is "knowledge".
std::string_view kind_of(const vectordb::Node& node) {
    if (vectordb::is_inference_node(node)) return "inference";
    if (vectordb::is_plan_node(node)) return "plan";
    return "knowledge";
}

}  // namespace

// Whole seconds only: 1000 ms and 1999 ms both become seconds = 1 and give the same text.
std::string utc_time_text(uint64_t ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string header_line(const Header& header) {
    // Spaces are numbered from 1, so entry 0 is written with "space":1. That is the number a node
    // line's "space" refers to.
    nlohmann::ordered_json spaces = nlohmann::ordered_json::array();
    for (size_t i = 0; i < header.spaces.size(); ++i) {
        const auto& s = header.spaces[i];
        spaces.push_back(
            {{"space", i + 1}, {"provider", s.provider}, {"model", s.model}, {"dim", s.dim}});
    }
    // ordered_json keeps insertion order, so the keys appear in the order the format describes.
    nlohmann::ordered_json line = {
        {"format", kFormatName},
        {"version", header.version},
        {"project", {{"id", header.project_id}, {"name", header.project_name}}},
        {"exported_at", header.exported_at},
        {"vectors", header.vectors},
        {"spaces", std::move(spaces)},
        {"counts", {{"nodes", header.nodes}, {"tasks", header.tasks}}},
    };
    return line.dump() + "\n";
}

void append_node_line(std::string& out, const vectordb::Node& node, std::optional<uint64_t> space,
                      size_t dim, const char* vector, const LineCopies* copies) {
    // The line is assembled by hand with its keys in a fixed order. Numbers are written with
    // std::to_string and strings go through append_json_text.
    out += R"({"type":"node","id":)";
    out += std::to_string(node.id);
    out += R"(,"kind":")";
    out += kind_of(node);
    out += R"(","topics":[)";
    for (size_t i = 0; i < node.topics.size(); ++i) {
        if (i) out += ',';
        append_json_text(out, node.topics[i]);
    }
    out += R"(],"text":)";
    append_json_text(out, node.context);
    out += R"(,"file_refs":[)";
    for (size_t i = 0; i < node.file_refs.size(); ++i) {
        const auto& ref = node.file_refs[i];
        if (i) out += ',';
        out += R"({"path":)";
        append_json_text(out, ref.path);
        out += R"(,"line_start":)";
        append_optional(out, ref.line_start);
        out += R"(,"line_end":)";
        append_optional(out, ref.line_end);
        out += R"(,"hash":)";
        if (ref.hash)
            append_json_text(out, *ref.hash);
        else
            out += "null";
        // "lines" is written only when `copies` is given, the reference has a hash, and that hash
        // has an entry. Otherwise the key is absent, not null.
        if (copies && ref.hash)
            if (auto copy = copies->find(*ref.hash); copy != copies->end()) {
                out += R"(,"lines":)";
                append_json_text(out, copy->second->lines);
                if (copy->second->cut) out += R"(,"lines_cut":true)";
            }
        out += '}';
    }
    out += R"(],"prev":)";
    append_optional(out, node.prev);
    out += R"(,"next":)";
    append_optional(out, node.next);
    out += R"(,"linked":[)";
    for (size_t i = 0; i < node.linked.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(node.linked[i]);
    }
    out += ']';
    // Without a vector there are no "space", "dim" or "vector" keys at all. With one, `dim` floats
    // are 4 bytes each, so dim 3 encodes 12 bytes as 16 base64 characters.
    if (vector) {
        out += R"(,"space":)";
        append_optional(out, space);
        out += R"(,"dim":)";
        out += std::to_string(dim);
        out += R"(,"vector":")";
        base64::encode_to(out, std::string_view(vector, dim * 4));
        out += '"';
    }
    out += "}\n";
}

// Dumps the task's object and drops its opening brace, then puts the type in front: {"id":5,...}
// becomes {"type":"task","id":5,...}.
std::string task_line(const QueueTask& task) {
    // The task's own JSON with "type" in front.
    std::string fields = task_to_json(task).dump();
    return R"({"type":"task",)" + fields.substr(1) + "\n";
}

}  // namespace ekke::store::transfer
