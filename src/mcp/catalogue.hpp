#pragma once
// The tool server's fixed face: the fourteen tool records with their descriptions
// and input schemas, the parameter record of every tool with its decoder from the
// call's `arguments`, the initialize answer, and the answers to every MCP method.
// Tool bodies are plugged in through ToolBodies; everything else here is constant.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "mcp/session_store.hpp"
#include "util/result.hpp"
#include "util/version.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::mcp {

using Topics = std::vector<std::string>;
using vectordb::FileRefInputs;

// Parameter records, one per tool, fields in declaration order. Optional fields
// are nullopt when the caller left them out or gave null.
struct SearchInferencesParams {
    std::string query;
    std::optional<size_t> k;
    std::optional<size_t> max_chars;
};
struct SaveInferenceParams {
    std::string topic;
    std::string content;
    std::optional<Topics> topics;
    std::optional<FileRefInputs> files;
};
struct SearchContextParams {
    std::string query;
    std::optional<size_t> k;
    std::optional<size_t> max_chars;
};
struct SearchKeywordsParams {
    std::string query;
    std::optional<size_t> k;
    std::optional<size_t> max_chars;
};
struct SpreadSearchParams {
    std::string query;
    std::optional<size_t> k;
    std::optional<float> threshold;
    std::optional<size_t> spread_n;
    std::optional<size_t> max_chars;
};
struct LocateParams {
    std::string query;
    std::optional<size_t> k;
};
struct SavePlanParams {
    std::string title;
    std::string content;
    std::optional<Topics> topics;
    std::optional<FileRefInputs> files;
};
struct SearchPlansParams {
    std::string query;
    std::optional<size_t> k;
    std::optional<size_t> max_chars;
};
struct SearchKnowledgeParams {
    std::string query;
    std::string model;
    std::optional<size_t> k;
};
struct AddKnowledgeParams {
    std::string text;
    std::optional<Topics> topics;
    std::optional<FileRefInputs> files;
};
struct RefreshSourceParams {
    uint64_t node_id = 0;
    std::optional<FileRefInputs> files;
};
struct EnqueueParams {
    std::string topic;
    std::optional<std::string> description;
};
struct GetNextTaskParams {};
struct CompleteTaskParams {
    uint64_t task_id = 0;
};

// Decodes a call's `arguments` into a parameter record. Unknown properties are
// ignored; the error is the decoder's text, e.g. "missing field `query`".
template <class P>
Result<P> decode_params(const json& arguments);

// The JSON Schema (draft 2020-12) of a parameter record, made on first use and
// kept for the life of the process.
template <class P>
const json& input_schema();

// The arguments as a tool records them in the call log: every field of the record,
// absent values as null, `files` as the list of reference objects, `threshold`
// widened to a double.
json recorded_args(const SearchInferencesParams& p);
json recorded_args(const SaveInferenceParams& p);
json recorded_args(const SearchContextParams& p);
json recorded_args(const SearchKeywordsParams& p);
json recorded_args(const SpreadSearchParams& p);
json recorded_args(const LocateParams& p);
json recorded_args(const SavePlanParams& p);
json recorded_args(const SearchPlansParams& p);
json recorded_args(const SearchKnowledgeParams& p);
json recorded_args(const AddKnowledgeParams& p);
json recorded_args(const RefreshSourceParams& p);
json recorded_args(const EnqueueParams& p);
json recorded_args(const GetNextTaskParams& p);
json recorded_args(const CompleteTaskParams& p);

// The tool bodies. Each gets its decoded record and answers with the one text of
// its result; an exception (a poisoned lock) abandons the call.
struct ToolBodies {
    std::function<std::string(const SearchInferencesParams&)> search_inferences;
    std::function<std::string(const SaveInferenceParams&)> save_inference;
    std::function<std::string(const SearchContextParams&)> search_context;
    std::function<std::string(const SearchKeywordsParams&)> search_keywords;
    std::function<std::string(const SpreadSearchParams&)> spread_search_context;
    std::function<std::string(const LocateParams&)> locate;
    std::function<std::string(const SavePlanParams&)> save_plan;
    std::function<std::string(const SearchPlansParams&)> search_plans;
    std::function<std::string(const SearchKnowledgeParams&)> search_knowledge;
    std::function<std::string(const AddKnowledgeParams&)> add_knowledge;
    std::function<std::string(const RefreshSourceParams&)> refresh_source;
    std::function<std::string(const EnqueueParams&)> enqueue;
    std::function<std::string(const GetNextTaskParams&)> get_next_task;
    std::function<std::string(const CompleteTaskParams&)> complete_task;
};

struct ToolRecord {
    std::string_view name;
    std::string_view description;
    const json* input_schema = nullptr;

    // {"description", "inputSchema", "name"}
    json to_json() const;
};

// A catalogue entry: the record and the call that decodes the arguments and runs
// the body (steps 3 to 5 of a tools/call).
struct ToolRoute {
    ToolRecord record;
    std::function<RpcResult(const json& arguments)> call;
};

// Name -> route for the fourteen tools, built from the constants and the bodies.
std::map<std::string_view, ToolRoute> build_catalogue(const ToolBodies& bodies);

// {"tools": [...]} with the records sorted by name.
json list_tools(const ToolBodies& bodies);

// The answer to initialize.
json initialize_result();
inline constexpr std::string_view kServerName = "EkkE";
inline constexpr std::string_view kServerVersion = kVersion;
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
extern const std::string_view kInstructions;

// The tool server's answer to one MCP request or notification.
RpcResult handle_request(const std::string& method, const json& params, const ToolBodies& bodies);
void handle_notification(const std::string& method, const json& params);

// A transport session answering with the catalogue and the given bodies.
McpSession tool_session(ToolBodies bodies);

}  // namespace ekke::mcp
