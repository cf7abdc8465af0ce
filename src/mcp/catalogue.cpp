/*
 * Defines the MCP tool catalogue and the JSON-RPC request handling around it. Each tool pairs a
 * fixed description, a cached JSON Schema for its parameter record and a body taken from
 * ToolBodies; route wraps the body so a call decodes the arguments into the record, runs the body
 * and wraps its text as a tool result. build_catalogue rebuilds the name-ordered table on each
 * tools/list and tools/call, and handle_request dispatches on the method name, answering the
 * prompt, resource and completion lists with empty ones. Decoders read properties in the object's
 * key order and report the first missing required one; recorded_args turns a decoded record back
 * into JSON with every field present.
 */
#include "mcp/catalogue.hpp"

#include <initializer_list>
#include <utility>

#include "util/json_decode.hpp"
#include "util/json_num.hpp"
#include "util/json_optional.hpp"

namespace ekke::mcp {

namespace {

// Tool descriptions, exactly as agents see them.
namespace desc {
// Each string is sent verbatim as a tool's description in tools/list, through route and
// ToolRecord::to_json, so editing one changes what every client reads.
constexpr std::string_view search_inferences =
    "Search only past saved inferences for a topic. Returns only [INFERENCE:] nodes sorted by "
    "relevance. Pass max_chars to truncate each node's context body (e.g. 256 for a quick "
    "overview).";
constexpr std::string_view save_inference =
    "Save a reasoning conclusion after solving a problem. topic: the problem/question; "
    "content: conclusion, code snippets, key insights in markdown; topics: optional extra "
    "tags ('inference' auto-added); files: optional source file refs — see instructions for "
    "format. Future queries will find this automatically via search_context or "
    "spread_search_context.";
constexpr std::string_view search_context =
    "Search the knowledge base and return the top-k most relevant text chunks. Pass max_chars "
    "to truncate each node's context body (e.g. 256 for a quick overview).";
constexpr std::string_view search_keywords =
    "Search the knowledge base by words instead of meaning: ranks the notes that contain the "
    "query's words (BM25) and returns the top-k with their text, the score relative to the "
    "best match (1.00 first). Use it to look up exact names: a function, type or file name, "
    "an error text. Code identifiers are split, so ProjectStore::switch_to is also found by "
    "'switch' or 'project store'. Needs no embedding service, so it works when the embedding "
    "model is down. Pass max_chars to truncate each node's context body (e.g. 256 for a quick "
    "overview).";
constexpr std::string_view spread_search_context =
    "Search with spreading: returns seed nodes above a similarity threshold plus their "
    "sequential (prev/next) and semantic (linked) neighbors. Returns richer context in one "
    "call and also surfaces [INFERENCE:] nodes naturally. Pass max_chars to truncate each "
    "node's context body (e.g. 256 for a quick overview, omit for full bodies).";
constexpr std::string_view locate =
    "Lightweight file-location search. Returns only node IDs and [source: "
    "path:line-start-end] refs — no context body. Use when you need to know WHERE something "
    "lives (file path, line range) but don't need the content yet. ~10x cheaper than "
    "spread_search_context. Follow up with a targeted file read if you need content.";
constexpr std::string_view save_plan =
    "Save an implementation plan. title: short identifier shown in the graph (e.g. 'Refactor "
    "auth middleware'); content: full plan in markdown (steps, decisions, file paths); "
    "topics: optional extra tags ('plan' is always added); files: optional source refs. Embed "
    "is computed from the title so future locate/search calls find it by topic.";
constexpr std::string_view search_plans =
    "Search only past saved plans. Returns [PLAN:] nodes sorted by relevance. Pass max_chars "
    "to truncate content (e.g. 256 for a titles-only overview).";
constexpr std::string_view search_knowledge =
    "HyDE semantic search. Use when spread_search_context returns no results (e.g. "
    "cross-language or abstract queries). Generates a hypothetical English document from the "
    "query, embeds it, then searches the knowledge base with that embedding. model: any "
    "Ollama chat model (e.g. 'llama3.2'). Not available when using OpenAI provider.";
constexpr std::string_view add_knowledge =
    "Add text to the knowledge base. Long texts are automatically chunked into overlapping "
    "segments and indexed with semantic links. topics: optional tags ('knowledge' "
    "auto-added). files: optional source file refs — see instructions for format.";
constexpr std::string_view refresh_source =
    "Refresh a node's source file references after re-verifying the knowledge against the "
    "code. Call this when a search result shows [source STALE: ...] and you have re-read the "
    "range and confirmed (or corrected) the knowledge. Pass files (absolute path + 1-based "
    "line range) to replace the refs with corrected ranges, or omit files to re-hash the "
    "existing refs in place.";
constexpr std::string_view enqueue =
    "Add a research task to the persistent queue. The agent will work through queued tasks "
    "after finishing the current one.";
constexpr std::string_view get_next_task =
    "Get the next pending task from the queue and mark it in-progress. Call this after "
    "completing the current task to continue autonomous work. Returns the task topic and "
    "description, or a message if the queue is empty.";
constexpr std::string_view complete_task =
    "Mark a queue task as completed. Call this when you finish working on a task retrieved "
    "via get_next_task, then call get_next_task again to continue with the next item.";
}  // namespace desc

// ---- input schemas ----

constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Required strings have no null type; the optional builders below allow null, matching readers
// that turn null into an absent value.
json string_prop() {
    return json::object({{"type", "string"}});
}
// Used only for the enqueue description, decoded by opt_text.
json opt_string_prop() {
    return json::object({{"type", json::array({"string", "null"})}});
}
// Accepts an integer of at least 0 or null; the count reader decodes it with as_usize.
json opt_count_prop() {
    return json::object(
        {{"type", json::array({"integer", "null"})}, {"format", "uint"}, {"minimum", 0}});
}
// Required ids allow no null, matching the id reader, which has no null branch.
json id_prop() {
    return json::object({{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}});
}
// Used only for the spread search threshold, decoded by opt_float with as_f32.
json opt_float_prop() {
    return json::object({{"type", json::array({"number", "null"})}, {"format", "float"}});
}
// Null or an array of strings, decoded by the topics reader with as_string_list.
json opt_topics_prop() {
    return json::object({{"type", json::array({"array", "null"})}, {"items", string_prop()}});
}
// The $ref points into $defs, which object_schema adds whenever a schema has a "files" property.
json opt_files_prop() {
    return json::object({{"anyOf", json::array({json::object({{"$ref", "#/$defs/FileRefInputs"}}),
                                                json::object({{"type", "null"}})})}});
}

// With no properties, as for GetNextTaskParams, the schema holds only $schema, title and type;
// otherwise "required" is always written, even as an empty array.
json object_schema(const char* title, json properties = json::object(),
                   std::initializer_list<const char*> required = {}) {
    json schema = json::object({{"$schema", kSchemaDialect}, {"title", title}, {"type", "object"}});
    if (properties.empty()) return schema;
    // Without these definitions the "#/$defs/FileRefInputs" reference in opt_files_prop would
    // resolve nowhere.
    if (properties.contains("files")) schema["$defs"] = vectordb::file_ref_schema_defs();
    schema["properties"] = std::move(properties);
    json names = json::array();
    for (const char* name : required) names.push_back(name);
    schema["required"] = std::move(names);
    return schema;
}

// ---- decoding ----

using FieldReader = std::function<void(const json&)>;

// Reads the known properties in the object's own (sorted) key order, then reports
// the first missing required property, as the record's decoder would.
void read_fields(const json& obj,
                 std::initializer_list<std::pair<std::string_view, FieldReader>> fields,
                 std::initializer_list<const char*> required) {
    // Walks the object's own keys and hands each known one to its reader; unknown keys are
    // ignored. Because a reader throws on a bad value, the first bad field in the object's key
    // order is reported, and before any missing field: {"k": "x"} without "query" fails on k.
    for (auto it = obj.begin(); it != obj.end(); ++it)
        for (const auto& [name, reader] : fields)
            if (it.key() == name) {
                reader(it.value());
                break;
            }
    // Of several missing fields the one listed first is reported, e.g. "missing field `topic`"
    // when both topic and content are absent.
    for (const char* name : required)
        if (!obj.contains(name)) throw jd::DecodeError(std::string("missing field `") + name + "`");
}

// Each reader captures a reference to a field of the record being built, so it is only used within
// that record's decode call.
FieldReader text(std::string& out) {
    return [&out](const json& v) { out = jd::as_string(v); };
}
// Null gives nullopt; an absent key is never visited and leaves the field at its default.
FieldReader opt_text(std::optional<std::string>& out) {
    return [&out](const json& v) {
        out = v.is_null() ? std::nullopt : std::optional(jd::as_string(v));
    };
}
// Null gives nullopt; otherwise as_usize decides which numbers are accepted.
FieldReader count(std::optional<size_t>& out) {
    return [&out](const json& v) {
        out = v.is_null() ? std::nullopt : std::optional(jd::as_usize(v));
    };
}
// No null branch: unlike the optional readers, a null value is passed straight to as_u64.
FieldReader id(uint64_t& out) {
    return [&out](const json& v) { out = jd::as_u64(v); };
}
FieldReader opt_float(std::optional<float>& out) {
    return
        [&out](const json& v) { out = v.is_null() ? std::nullopt : std::optional(jd::as_f32(v)); };
}
FieldReader topics(std::optional<Topics>& out) {
    return [&out](const json& v) {
        out = v.is_null() ? std::nullopt : std::optional(jd::as_string_list(v));
    };
}
// Null clears the list; any other value goes through refs_from_value, whose error text is rethrown
// as a DecodeError so it reaches the caller like a type error.
FieldReader files(std::optional<FileRefInputs>& out) {
    return [&out](const json& v) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        auto refs = vectordb::refs_from_value(v);
        if (!refs) throw jd::DecodeError(refs.error());
        out = std::move(*refs);
    };
}

// ---- recorded arguments ----

json recorded_files(const std::optional<FileRefInputs>& v) {
    // Absent files are recorded as null, so the key is present in every record.
    if (!v) return nullptr;
    // Each input is written in object form, with null line bounds where absent, however the client
    // wrote it.
    json list = json::array();
    for (const auto& input : *v)
        list.push_back(json::object({{"path", input.path},
                                     {"line_start", or_null(input.line_start)},
                                     {"line_end", or_null(input.line_end)}}));
    return list;
}

// ---- dispatch ----

json text_result(std::string text) {
    // isError is always false: a body reports its own failures inside the text, e.g. "no results"
    // becomes {"content":[{"type":"text","text":"no results"}],"isError":false}.
    return json::object(
        {{"content", json::array({json::object({{"type", "text"}, {"text", std::move(text)}})})},
         {"isError", false}});
}

// The name and body are copied into the call lambda; the name is kept as a view of the literal
// build_catalogue passes. The record points at input_schema<P>()'s static value, so that pointer
// stays valid.
template <class P>
ToolRoute route(std::string_view name, std::string_view description,
                const std::function<std::string(const P&)>& body) {
    return ToolRoute{ToolRecord{name, description, &input_schema<P>()},
                     [name, body](const json& arguments) -> RpcResult {
                         auto params = decode_params<P>(arguments);
                         // A decode failure becomes invalid params, with the decoder's text after
                         // the prefix, e.g. "failed to deserialize parameters: missing field
                         // `query`".
                         if (!params)
                             return rpc_error(
                                 rpc_code::kInvalidParams,
                                 "failed to deserialize parameters: " + params.error());
                         // A tool with an empty body still appears in tools/list; only a call to
                         // it fails, as an internal error.
                         if (!body)
                             return rpc_error(rpc_code::kInternalError,
                                              "tool " + std::string(name) + " has no body");
                         // The body's string becomes the single text item of the result.
                         return text_result(body(*params));
                     }};
}

// The catalogue is rebuilt on each call from the given bodies, and the name is read before any
// lookup.
RpcResult call_tool(const json& params, const ToolBodies& bodies) {
    auto name = jd::decode(
        [&] { return jd::string_field(jd::object(params, "CallToolRequestParams"), "name"); });
    // A missing or non-string name is reported as invalid params with the decoder's text.
    if (!name) return rpc_error(rpc_code::kInvalidParams, name.error());
    auto catalogue = build_catalogue(bodies);
    auto found = catalogue.find(*name);
    // An unknown tool name gets invalid params, not method-not-found.
    if (found == catalogue.end()) return rpc_error(rpc_code::kInvalidParams, "tool not found");
    // A non-null task field refuses the call; an absent or null one is accepted.
    if (auto task = params.find("task"); task != params.end() && !task->is_null())
        return rpc_error(rpc_code::kInvalidParams, "Tool does not support task-based invocation");
    // The client's arguments are read in place, never copied.
    static const json no_arguments = json::object();
    auto arguments = params.find("arguments");
    // Absent or null arguments read as an empty object, so a tool with required fields then fails
    // on the first missing one, while GetNextTaskParams accepts it.
    const json& given =
        arguments == params.end() || arguments->is_null() ? no_arguments : *arguments;
    return found->second.call(given);
}

}  // namespace

// Sent as the instructions field of the initialize result; like the descriptions, agents read it
// as written.
const std::string_view kInstructions =
    "For 'where is X' or file-location queries, call locate first — it returns only file refs "
    "with no context body, costing ~10x fewer tokens than a full search. For richer context, "
    "use spread_search_context (pass max_chars: 256 when you need a quick overview, omit for "
    "full bodies); it surfaces knowledge, [INFERENCE:], and [PLAN:] nodes in one call — "
    "calling search_inferences separately is usually not needed. Before starting an "
    "implementation task, also call search_plans to check if a similar plan already exists. "
    "Use save_plan (title + full markdown content) to persist the plan after it's approved. "
    "If spread_search_context returns no results (cross-language or abstract queries), use "
    "search_knowledge with a chat model. After solving a non-trivial problem, call "
    "save_inference with files (absolute path + line range) when it concerns specific code. "
    "Search results include [source: path:start-end]: read only those line ranges instead of "
    "whole files. [source STALE: ...] means the file changed since the knowledge was saved — "
    "re-read the range, verify or correct the knowledge, then call refresh_source. [source "
    "MISSING: ...] means the file no longer exists. files format for save/add calls: items "
    "may be {path, line_start, line_end} objects or strings like '/abs/path.rs:10-42'. Always "
    "pass line ranges when the knowledge concerns specific code so future recalls read only "
    "those lines. A content hash is stored per ref to detect staleness. Task queue: after "
    "completing the current task, call get_next_task to check if there are queued items to "
    "work on next. Use enqueue to add research tasks for later. Use complete_task(task_id) "
    "when done with the current queue item, then call get_next_task again to continue.";

// ---- decoders ----

template <>
Result<SearchInferencesParams> decode_params<SearchInferencesParams>(const json& a) {
    return jd::decode([&] {
        // Fields absent from the arguments keep the record's defaults; the required list mirrors
        // the schema's "required" for the same record.
        SearchInferencesParams p;
        read_fields(
            jd::object(a, "SearchInferencesParams"),
            {{"query", text(p.query)}, {"k", count(p.k)}, {"max_chars", count(p.max_chars)}},
            {"query"});
        return p;
    });
}

template <>
Result<SaveInferenceParams> decode_params<SaveInferenceParams>(const json& a) {
    return jd::decode([&] {
        SaveInferenceParams p;
        read_fields(jd::object(a, "SaveInferenceParams"),
                    {{"topic", text(p.topic)},
                     {"content", text(p.content)},
                     {"topics", topics(p.topics)},
                     {"files", files(p.files)}},
                    {"topic", "content"});
        return p;
    });
}

template <>
Result<SearchContextParams> decode_params<SearchContextParams>(const json& a) {
    return jd::decode([&] {
        SearchContextParams p;
        read_fields(
            jd::object(a, "SearchContextParams"),
            {{"query", text(p.query)}, {"k", count(p.k)}, {"max_chars", count(p.max_chars)}},
            {"query"});
        return p;
    });
}

template <>
Result<SearchKeywordsParams> decode_params<SearchKeywordsParams>(const json& a) {
    return jd::decode([&] {
        SearchKeywordsParams p;
        read_fields(
            jd::object(a, "SearchKeywordsParams"),
            {{"query", text(p.query)}, {"k", count(p.k)}, {"max_chars", count(p.max_chars)}},
            {"query"});
        return p;
    });
}

template <>
Result<SpreadSearchParams> decode_params<SpreadSearchParams>(const json& a) {
    return jd::decode([&] {
        SpreadSearchParams p;
        read_fields(jd::object(a, "SpreadSearchParams"),
                    {{"query", text(p.query)},
                     {"k", count(p.k)},
                     {"threshold", opt_float(p.threshold)},
                     {"spread_n", count(p.spread_n)},
                     {"max_chars", count(p.max_chars)}},
                    {"query"});
        return p;
    });
}

template <>
Result<LocateParams> decode_params<LocateParams>(const json& a) {
    return jd::decode([&] {
        LocateParams p;
        // Locate takes no max_chars, unlike the other searches.
        read_fields(jd::object(a, "LocateParams"), {{"query", text(p.query)}, {"k", count(p.k)}},
                    {"query"});
        return p;
    });
}

template <>
Result<SavePlanParams> decode_params<SavePlanParams>(const json& a) {
    return jd::decode([&] {
        SavePlanParams p;
        read_fields(jd::object(a, "SavePlanParams"),
                    {{"title", text(p.title)},
                     {"content", text(p.content)},
                     {"topics", topics(p.topics)},
                     {"files", files(p.files)}},
                    {"title", "content"});
        return p;
    });
}

template <>
Result<SearchPlansParams> decode_params<SearchPlansParams>(const json& a) {
    return jd::decode([&] {
        SearchPlansParams p;
        read_fields(
            jd::object(a, "SearchPlansParams"),
            {{"query", text(p.query)}, {"k", count(p.k)}, {"max_chars", count(p.max_chars)}},
            {"query"});
        return p;
    });
}

template <>
Result<SearchKnowledgeParams> decode_params<SearchKnowledgeParams>(const json& a) {
    return jd::decode([&] {
        SearchKnowledgeParams p;
        // model is required here as well as query, as the schema states.
        read_fields(jd::object(a, "SearchKnowledgeParams"),
                    {{"query", text(p.query)}, {"model", text(p.model)}, {"k", count(p.k)}},
                    {"query", "model"});
        return p;
    });
}

template <>
Result<AddKnowledgeParams> decode_params<AddKnowledgeParams>(const json& a) {
    return jd::decode([&] {
        AddKnowledgeParams p;
        read_fields(
            jd::object(a, "AddKnowledgeParams"),
            {{"text", text(p.text)}, {"topics", topics(p.topics)}, {"files", files(p.files)}},
            {"text"});
        return p;
    });
}

template <>
Result<RefreshSourceParams> decode_params<RefreshSourceParams>(const json& a) {
    return jd::decode([&] {
        RefreshSourceParams p;
        read_fields(jd::object(a, "RefreshSourceParams"),
                    {{"node_id", id(p.node_id)}, {"files", files(p.files)}}, {"node_id"});
        return p;
    });
}

template <>
Result<EnqueueParams> decode_params<EnqueueParams>(const json& a) {
    return jd::decode([&] {
        EnqueueParams p;
        read_fields(jd::object(a, "EnqueueParams"),
                    {{"topic", text(p.topic)}, {"description", opt_text(p.description)}},
                    {"topic"});
        return p;
    });
}

template <>
Result<GetNextTaskParams> decode_params<GetNextTaskParams>(const json& a) {
    return jd::decode([&] {
        // Only checks that the arguments are an object; every key in it is ignored.
        jd::object(a, "GetNextTaskParams");
        return GetNextTaskParams{};
    });
}

template <>
Result<CompleteTaskParams> decode_params<CompleteTaskParams>(const json& a) {
    return jd::decode([&] {
        CompleteTaskParams p;
        read_fields(jd::object(a, "CompleteTaskParams"), {{"task_id", id(p.task_id)}}, {"task_id"});
        return p;
    });
}

// ---- input schemas, one cached value per record ----

template <>
const json& input_schema<SearchInferencesParams>() {
    // Built once on first use as a function-local static; route keeps a pointer to it, which
    // therefore stays valid for the whole run.
    static const json schema = object_schema(
        "SearchInferencesParams",
        {{"query", string_prop()}, {"k", opt_count_prop()}, {"max_chars", opt_count_prop()}},
        {"query"});
    return schema;
}

template <>
const json& input_schema<SaveInferenceParams>() {
    static const json schema = object_schema("SaveInferenceParams",
                                             {{"topic", string_prop()},
                                              {"content", string_prop()},
                                              {"topics", opt_topics_prop()},
                                              {"files", opt_files_prop()}},
                                             {"topic", "content"});
    return schema;
}

template <>
const json& input_schema<SearchContextParams>() {
    static const json schema = object_schema(
        "SearchContextParams",
        {{"query", string_prop()}, {"k", opt_count_prop()}, {"max_chars", opt_count_prop()}},
        {"query"});
    return schema;
}

template <>
const json& input_schema<SearchKeywordsParams>() {
    static const json schema = object_schema(
        "SearchKeywordsParams",
        {{"query", string_prop()}, {"k", opt_count_prop()}, {"max_chars", opt_count_prop()}},
        {"query"});
    return schema;
}

template <>
const json& input_schema<SpreadSearchParams>() {
    static const json schema = object_schema("SpreadSearchParams",
                                             {{"query", string_prop()},
                                              {"k", opt_count_prop()},
                                              {"threshold", opt_float_prop()},
                                              {"spread_n", opt_count_prop()},
                                              {"max_chars", opt_count_prop()}},
                                             {"query"});
    return schema;
}

template <>
const json& input_schema<LocateParams>() {
    static const json schema = object_schema(
        "LocateParams", {{"query", string_prop()}, {"k", opt_count_prop()}}, {"query"});
    return schema;
}

template <>
const json& input_schema<SavePlanParams>() {
    static const json schema = object_schema("SavePlanParams",
                                             {{"title", string_prop()},
                                              {"content", string_prop()},
                                              {"topics", opt_topics_prop()},
                                              {"files", opt_files_prop()}},
                                             {"title", "content"});
    return schema;
}

template <>
const json& input_schema<SearchPlansParams>() {
    static const json schema = object_schema(
        "SearchPlansParams",
        {{"query", string_prop()}, {"k", opt_count_prop()}, {"max_chars", opt_count_prop()}},
        {"query"});
    return schema;
}

template <>
const json& input_schema<SearchKnowledgeParams>() {
    static const json schema =
        object_schema("SearchKnowledgeParams",
                      {{"query", string_prop()}, {"model", string_prop()}, {"k", opt_count_prop()}},
                      {"query", "model"});
    return schema;
}

template <>
const json& input_schema<AddKnowledgeParams>() {
    static const json schema = object_schema(
        "AddKnowledgeParams",
        {{"text", string_prop()}, {"topics", opt_topics_prop()}, {"files", opt_files_prop()}},
        {"text"});
    return schema;
}

template <>
const json& input_schema<RefreshSourceParams>() {
    static const json schema = object_schema(
        "RefreshSourceParams", {{"node_id", id_prop()}, {"files", opt_files_prop()}}, {"node_id"});
    return schema;
}

template <>
const json& input_schema<EnqueueParams>() {
    static const json schema = object_schema(
        "EnqueueParams", {{"topic", string_prop()}, {"description", opt_string_prop()}}, {"topic"});
    return schema;
}

template <>
const json& input_schema<GetNextTaskParams>() {
    // No properties, so neither properties nor required appear.
    static const json schema = object_schema("GetNextTaskParams");
    return schema;
}

template <>
const json& input_schema<CompleteTaskParams>() {
    static const json schema =
        object_schema("CompleteTaskParams", {{"task_id", id_prop()}}, {"task_id"});
    return schema;
}

// ---- recorded arguments ----

json recorded_args(const SearchInferencesParams& p) {
    // Every field is written, null when absent, so the recorded arguments of one tool always have
    // the same keys.
    return {{"query", p.query}, {"k", or_null(p.k)}, {"max_chars", or_null(p.max_chars)}};
}
json recorded_args(const SaveInferenceParams& p) {
    return {{"topic", p.topic},
            {"content", p.content},
            {"topics", or_null(p.topics)},
            {"files", recorded_files(p.files)}};
}
json recorded_args(const SearchContextParams& p) {
    return {{"query", p.query}, {"k", or_null(p.k)}, {"max_chars", or_null(p.max_chars)}};
}
json recorded_args(const SearchKeywordsParams& p) {
    return {{"query", p.query}, {"k", or_null(p.k)}, {"max_chars", or_null(p.max_chars)}};
}
json recorded_args(const SpreadSearchParams& p) {
    return {{"query", p.query},
            {"k", or_null(p.k)},
            {"threshold", p.threshold ? jsonnum::f32_widened(*p.threshold) : json(nullptr)},
            {"spread_n", or_null(p.spread_n)},
            {"max_chars", or_null(p.max_chars)}};
}
json recorded_args(const LocateParams& p) {
    return {{"query", p.query}, {"k", or_null(p.k)}};
}
json recorded_args(const SavePlanParams& p) {
    return {{"title", p.title},
            {"content", p.content},
            {"topics", or_null(p.topics)},
            {"files", recorded_files(p.files)}};
}
json recorded_args(const SearchPlansParams& p) {
    return {{"query", p.query}, {"k", or_null(p.k)}, {"max_chars", or_null(p.max_chars)}};
}
json recorded_args(const SearchKnowledgeParams& p) {
    return {{"query", p.query}, {"model", p.model}, {"k", or_null(p.k)}};
}
json recorded_args(const AddKnowledgeParams& p) {
    return {{"text", p.text}, {"topics", or_null(p.topics)}, {"files", recorded_files(p.files)}};
}
json recorded_args(const RefreshSourceParams& p) {
    return {{"node_id", p.node_id}, {"files", recorded_files(p.files)}};
}
json recorded_args(const EnqueueParams& p) {
    return {{"topic", p.topic}, {"description", or_null(p.description)}};
}
// No parameters, so an empty object.
json recorded_args(const GetNextTaskParams&) {
    return json::object();
}
json recorded_args(const CompleteTaskParams& p) {
    return {{"task_id", p.task_id}};
}

// ---- catalogue ----

json ToolRecord::to_json() const {
    // Dereferences input_schema, which route always sets from input_schema<P>().
    return json::object(
        {{"name", name}, {"description", description}, {"inputSchema", *input_schema}});
}

// Fourteen tools, each added under its literal name; emplace keeps the first route for a name, and
// the string_view keys point at those literals.
std::map<std::string_view, ToolRoute> build_catalogue(const ToolBodies& b) {
    std::map<std::string_view, ToolRoute> table;
    auto add = [&](ToolRoute r) { table.emplace(r.record.name, std::move(r)); };
    add(route("search_inferences", desc::search_inferences, b.search_inferences));
    add(route("save_inference", desc::save_inference, b.save_inference));
    add(route("search_context", desc::search_context, b.search_context));
    add(route("search_keywords", desc::search_keywords, b.search_keywords));
    add(route("spread_search_context", desc::spread_search_context, b.spread_search_context));
    add(route("locate", desc::locate, b.locate));
    add(route("save_plan", desc::save_plan, b.save_plan));
    add(route("search_plans", desc::search_plans, b.search_plans));
    add(route("search_knowledge", desc::search_knowledge, b.search_knowledge));
    add(route("add_knowledge", desc::add_knowledge, b.add_knowledge));
    add(route("refresh_source", desc::refresh_source, b.refresh_source));
    add(route("enqueue", desc::enqueue, b.enqueue));
    add(route("get_next_task", desc::get_next_task, b.get_next_task));
    add(route("complete_task", desc::complete_task, b.complete_task));
    return table;
}

// std::map orders the string_view keys byte by byte, so tools are listed in that order, every tool
// whether or not its body is set.
json list_tools(const ToolBodies& bodies) {
    json tools = json::array();
    for (const auto& [name, r] : build_catalogue(bodies))
        tools.push_back(r.record.to_json());  // sorted by name
    return json::object({{"tools", std::move(tools)}});
}

// The tools capability is an empty object; name and version come from kServerName and
// kServerVersion.
json initialize_result() {
    return json::object(
        {{"protocolVersion", kProtocolVersion},
         {"capabilities", json::object({{"tools", json::object()}})},
         {"serverInfo", json::object({{"name", kServerName}, {"version", kServerVersion}})},
         {"instructions", kInstructions}});
}

RpcResult handle_request(const std::string& method, const json& params, const ToolBodies& bodies) {
    // Methods are matched exactly; initialize, ping and the lists ignore params.
    if (method == "initialize") return initialize_result();
    if (method == "ping") return json::object();
    // tools/list and tools/call each build the catalogue from the bodies anew.
    if (method == "tools/list") return list_tools(bodies);
    if (method == "tools/call") return call_tool(params, bodies);
    // Prompts, resources, templates and completions are answered with empty lists rather than an
    // error.
    if (method == "prompts/list") return json::object({{"prompts", json::array()}});
    if (method == "resources/list") return json::object({{"resources", json::array()}});
    if (method == "resources/templates/list")
        return json::object({{"resourceTemplates", json::array()}});
    if (method == "completion/complete")
        return json::object({{"completion", json::object({{"values", json::array()}})}});
    // Any other method gets method-not-found, with the method name as its message.
    return rpc_error(rpc_code::kMethodNotFound, method);
}

// Every notification is ignored.
void handle_notification(const std::string&, const json&) {}

McpSession tool_session(ToolBodies bodies) {
    // The bodies move into one shared const value, so copies of the session's request handler
    // share them and keep them alive as long as any copy exists.
    auto shared = std::make_shared<const ToolBodies>(std::move(bodies));
    return McpSession{
        [shared](const std::string& method, const json& params) {
            return handle_request(method, params, *shared);
        },
        [](const std::string& method, const json& params) { handle_notification(method, params); }};
}

}  // namespace ekke::mcp
