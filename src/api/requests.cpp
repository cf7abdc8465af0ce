/*
 * Turns JSON request bodies into the API's request records. Each decoder checks that the body is
 * an object, naming a record in its errors, then reads fields through the jd helpers. Any problem
 * is thrown as jd::DecodeError, so a decoder either returns a complete record or throws. Optional
 * numbers fall back to defaults only where a decoder supplies them, as spread search does;
 * elsewhere a missing field stays an empty optional.
 */
#include "api/requests.hpp"

#include "util/json_decode.hpp"

namespace ekke::api {

using nlohmann::json;

namespace {

// "files" is read leniently while the body is read; a refusal rejects the body (422).
std::optional<vectordb::FileRefInputs> opt_files(const json& obj) {
    // A missing or null files key means no files; any other value must pass refs_from_value, and
    // its error text becomes the decode error.
    auto it = obj.find("files");
    if (it == obj.end() || it->is_null()) return std::nullopt;
    auto inputs = vectordb::refs_from_value(*it);
    if (!inputs) throw jd::DecodeError(inputs.error());
    return std::move(*inputs);
}

}  // namespace

TaskText decode_task_text(const json& body, const char* record) {
    const auto& obj = jd::object(body, record);
    return {jd::string_field(obj, "topic"), jd::opt_string(obj, "description")};
}

namespace {

std::vector<uint64_t> id_list(const json& obj, const char* key) {
    const auto& list = jd::required(obj, key);
    // A present ids that is not an array is a type error. Each element must decode as u64, so one
    // bad element fails the whole list. An empty array gives an empty list, and duplicates are
    // kept as sent.
    if (!list.is_array()) jd::invalid_type(list, "a sequence");
    std::vector<uint64_t> out;
    for (const auto& v : list) out.push_back(jd::as_u64(v));
    return out;
}

}  // namespace

std::vector<uint64_t> decode_reorder(const json& body) {
    return id_list(jd::object(body, "ReorderRequest"), "ids");
}

std::string decode_project_name(const json& body, const char* record) {
    return jd::string_field(jd::object(body, record), "name");
}

ConfigureProviderRequest decode_configure_provider(const json& body) {
    const auto& obj = jd::object(body, "ConfigureProviderRequest");
    return {jd::string_field(obj, "provider"), jd::opt_string(obj, "api_key"),
            jd::opt_string(obj, "embed_model")};
}

services::ChatConfigUpdate decode_chat_config_update(const json& body) {
    // ChatConfigUpdate parses itself; its error is rethrown as a DecodeError so the request is
    // refused like any other bad body.
    auto update = services::ChatConfigUpdate::from_json(body);
    if (!update) throw jd::DecodeError(update.error());
    return *update;
}

SearchRequest decode_search(const json& body) {
    const auto& obj = jd::object(body, "SearchRequest");
    // Here k is required, unlike spread search, where it has a default.
    return {jd::string_field(obj, "query"), jd::u64_field(obj, "k")};
}

SpreadSearchRequest decode_spread_search(const json& body) {
    const auto& obj = jd::object(body, "SpreadSearchRequest");
    constexpr auto defaults = knowledge::kRestSpreadDefaults;
    std::string query = jd::string_field(obj, "query");
    // Each field falls back on its own to kRestSpreadDefaults; for example {"query":"x","k":5}
    // keeps the default threshold and spread_n.
    knowledge::SpreadParams params{jd::opt_u64(obj, "k").value_or(defaults.k),
                                   jd::opt_f32(obj, "threshold").value_or(defaults.threshold),
                                   jd::opt_u64(obj, "spread_n").value_or(defaults.spread_n)};
    return {std::move(query), params};
}

AddNodeRequest decode_add_node(const json& body) {
    const auto& obj = jd::object(body, "AddNodeRequest");
    // Members in declaration order: fields are read (and fail) in this order.
    AddNodeRequest out;
    out.context = jd::string_field(obj, "context");
    out.topics = jd::opt_string_list(obj, "topics");
    out.files = opt_files(obj);
    out.link_count = jd::opt_u64(obj, "link_count");
    out.chunk_size = jd::opt_u64(obj, "chunk_size");
    out.overlap = jd::opt_u64(obj, "overlap");
    return out;
}

RefreshSourceRequest decode_refresh_source(const json& body) {
    const auto& obj = jd::object(body, "RefreshSourceRequest");
    RefreshSourceRequest out;
    out.node_id = jd::u64_field(obj, "node_id");
    out.files = opt_files(obj);
    return out;
}

uint64_t decode_delete_node(const json& body) {
    return jd::u64_field(jd::object(body, "DeleteNodeRequest"), "id");
}

std::vector<uint64_t> decode_delete_nodes(const json& body) {
    return id_list(jd::object(body, "DeleteNodesRequest"), "ids");
}

EditNodeRequest decode_edit_node(const json& body) {
    const auto& obj = jd::object(body, "EditNodeRequest");
    EditNodeRequest out;
    out.node_id = jd::u64_field(obj, "node_id");
    out.text = jd::string_field(obj, "text");
    return out;
}

ChunkConfigRequest decode_chunk_config(const json& body) {
    const auto& obj = jd::object(body, "ChunkConfigRequest");
    ChunkConfigRequest out;
    // The indices follow the ChunkConfigRequest alias: 0 is chunk_size, 1 is overlap, 2 is
    // link_count.
    out[0] = jd::opt_u64(obj, "chunk_size");
    out[1] = jd::opt_u64(obj, "overlap");
    out[2] = jd::opt_u64(obj, "link_count");
    return out;
}

}  // namespace ekke::api
