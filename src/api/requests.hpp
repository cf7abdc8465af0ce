#pragma once
// The REST API's request bodies: one record and one decoder per JSON body a route
// accepts. Decoders throw jd::DecodeError (answered with 422 by http::decode_body).
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/search.hpp"
#include "store/chat_config.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::api {

struct TaskText {
    std::string topic;
    std::optional<std::string> description;
};

struct ConfigureProviderRequest {
    std::string provider;
    std::optional<std::string> api_key;
    std::optional<std::string> embed_model;
};

struct SearchRequest {
    std::string query;
    uint64_t k = 0;
};

struct SpreadSearchRequest {
    std::string query;
    knowledge::SpreadParams params = knowledge::kRestSpreadDefaults;
};

struct AddNodeRequest {
    std::string context;
    std::optional<std::vector<std::string>> topics;
    std::optional<vectordb::FileRefInputs> files;
    std::optional<uint64_t> link_count, chunk_size, overlap;
};

struct RefreshSourceRequest {
    uint64_t node_id = 0;
    std::optional<vectordb::FileRefInputs> files;
};

struct EditNodeRequest {
    uint64_t node_id = 0;
    std::string text;
};

// chunk_size, overlap, link_count; each absent or null when left out.
using ChunkConfigRequest = std::array<std::optional<uint64_t>, 3>;

// `record` names the record in type errors ("AddTaskRequest", "UpdateTaskRequest").
TaskText decode_task_text(const nlohmann::json& body, const char* record);
std::vector<uint64_t> decode_reorder(const nlohmann::json& body);
// `record` is "CreateProjectRequest" or "RenameProjectRequest".
std::string decode_project_name(const nlohmann::json& body, const char* record);
ConfigureProviderRequest decode_configure_provider(const nlohmann::json& body);
services::ChatConfigUpdate decode_chat_config_update(const nlohmann::json& body);
SearchRequest decode_search(const nlohmann::json& body);
SpreadSearchRequest decode_spread_search(const nlohmann::json& body);
AddNodeRequest decode_add_node(const nlohmann::json& body);
RefreshSourceRequest decode_refresh_source(const nlohmann::json& body);
uint64_t decode_delete_node(const nlohmann::json& body);
// {"ids": [...]}, like the single delete's "id".
std::vector<uint64_t> decode_delete_nodes(const nlohmann::json& body);
EditNodeRequest decode_edit_node(const nlohmann::json& body);
ChunkConfigRequest decode_chunk_config(const nlohmann::json& body);
// The agent run's record decodes itself: agent::AgentRunRequest::decode.

}  // namespace ekke::api
