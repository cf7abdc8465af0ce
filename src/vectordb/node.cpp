#include "vectordb/node.hpp"

#include "util/json_num.hpp"
#include "util/json_optional.hpp"

namespace ekke::vectordb {

using nlohmann::ordered_json;

ordered_json file_ref_to_json(const FileRef& ref) {
    ordered_json out = ordered_json::object();
    out["path"] = ref.path;
    out["line_start"] = or_null<ordered_json>(ref.line_start);
    out["line_end"] = or_null<ordered_json>(ref.line_end);
    out["hash"] = or_null<ordered_json>(ref.hash);
    return out;
}

namespace {
// Both node types share the field names.
template <class N>
ordered_json to_json(const N& node, std::span<const float> vector) {
    ordered_json embed = ordered_json::array();
    embed.get_ref<ordered_json::array_t&>().reserve(vector.size());
    for (float f : vector) embed.push_back(ordered_json(jsonnum::f32(f)));
    ordered_json refs = ordered_json::array();
    for (const auto& r : node.file_refs) refs.push_back(file_ref_to_json(r));

    ordered_json out = ordered_json::object();
    out["id"] = node.id;
    out["embed"] = std::move(embed);
    out["context"] = node.context;
    out["topics"] = node.topics;
    out["file_refs"] = std::move(refs);
    out["next"] = or_null<ordered_json>(node.next);
    out["prev"] = or_null<ordered_json>(node.prev);
    out["linked"] = node.linked;
    return out;
}
}  // namespace

ordered_json node_to_json(const Node& node) {
    return to_json(node, node.embed);
}

ordered_json node_to_json(const NodeInfo& info, std::span<const float> embed) {
    return to_json(info, embed);
}

}  // namespace ekke::vectordb
