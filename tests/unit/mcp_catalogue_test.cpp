#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/event_stream.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/transport.hpp"

using namespace ekke;
using namespace ekke::mcp;
using nlohmann::json;

namespace {

size_t code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Bodies that remember the record they were given and answer with a fixed text.
struct Seen {
    std::optional<LocateParams> locate;
    std::optional<SpreadSearchParams> spread;
    std::optional<RefreshSourceParams> refresh;
    std::optional<SaveInferenceParams> inference;
    int get_next_task_calls = 0;
};

ToolBodies test_bodies(Seen& seen) {
    ToolBodies b;
    b.locate = [&seen](const LocateParams& p) {
        seen.locate = p;
        return std::string("located");
    };
    b.spread_search_context = [&seen](const SpreadSearchParams& p) {
        seen.spread = p;
        return std::string("spread");
    };
    b.refresh_source = [&seen](const RefreshSourceParams& p) {
        seen.refresh = p;
        return std::string("refreshed");
    };
    b.save_inference = [&seen](const SaveInferenceParams& p) {
        seen.inference = p;
        return std::string("saved");
    };
    b.get_next_task = [&seen](const GetNextTaskParams&) {
        seen.get_next_task_calls++;
        return std::string("Queue is empty — no pending tasks.");
    };
    b.search_knowledge = [](const SearchKnowledgeParams&) { return std::string("hyde"); };
    b.save_plan = [](const SavePlanParams&) { return std::string("plan"); };
    b.enqueue = [](const EnqueueParams&) { return std::string("queued"); };
    b.complete_task = [](const CompleteTaskParams&) { return std::string("done"); };
    return b;
}

RpcResult call(const ToolBodies& bodies, json params) {
    return handle_request("tools/call", params, bodies);
}

TEST(McpCatalogue, ListsFourteenToolsSortedWithDescriptionsAndRequiredProperties) {
    json tools = list_tools(ToolBodies{})["tools"];
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "add_knowledge", "complete_task", "enqueue", "get_next_task", "locate",
                         "refresh_source", "save_inference", "save_plan", "search_context",
                         "search_inferences", "search_keywords", "search_knowledge", "search_plans",
                         "spread_search_context"}));

    std::map<std::string, json> by_name;
    for (const auto& t : tools) {
        by_name[t["name"]] = t;
        EXPECT_EQ(t.size(), 3u) << t["name"];  // name, description, inputSchema only
    }
    EXPECT_EQ(by_name["locate"]["description"],
              "Lightweight file-location search. Returns only node IDs and [source: "
              "path:line-start-end] refs — no "
              "context body. Use when you need to know WHERE something lives (file path, line "
              "range) but don't need "
              "the content yet. ~10x cheaper than spread_search_context. Follow up with a targeted "
              "file read if you "
              "need content.");
    EXPECT_EQ(by_name["get_next_task"]["description"],
              "Get the next pending task from the queue and mark it in-progress. Call this after "
              "completing the "
              "current task to continue autonomous work. Returns the task topic and description, "
              "or a message if the "
              "queue is empty.");
    EXPECT_EQ(by_name["search_plans"]["description"],
              "Search only past saved plans. Returns [PLAN:] nodes sorted by relevance. Pass "
              "max_chars to truncate "
              "content (e.g. 256 for a titles-only overview).");
    EXPECT_EQ(by_name["add_knowledge"]["description"],
              "Add text to the knowledge base. Long texts are automatically chunked into "
              "overlapping segments and "
              "indexed with semantic links. topics: optional tags ('knowledge' auto-added). files: "
              "optional source "
              "file refs — see instructions for format.");
    EXPECT_EQ(by_name["refresh_source"]["description"],
              "Refresh a node's source file references after re-verifying the knowledge against "
              "the code. Call this "
              "when a search result shows [source STALE: ...] and you have re-read the range and "
              "confirmed (or "
              "corrected) the knowledge. Pass files (absolute path + 1-based line range) to "
              "replace the refs with "
              "corrected ranges, or omit files to re-hash the existing refs in place.");

    const std::string keywords = by_name["search_keywords"]["description"];
    EXPECT_NE(keywords.find("exact names"), std::string::npos) << keywords;
    EXPECT_NE(keywords.find("Needs no embedding service"), std::string::npos) << keywords;

    const std::map<std::string, std::pair<std::string, json>> expected = {
        {"add_knowledge", {"AddKnowledgeParams", {"text"}}},
        {"complete_task", {"CompleteTaskParams", {"task_id"}}},
        {"enqueue", {"EnqueueParams", {"topic"}}},
        {"get_next_task", {"GetNextTaskParams", nullptr}},
        {"locate", {"LocateParams", {"query"}}},
        {"refresh_source", {"RefreshSourceParams", {"node_id"}}},
        {"save_inference", {"SaveInferenceParams", {"topic", "content"}}},
        {"save_plan", {"SavePlanParams", {"title", "content"}}},
        {"search_context", {"SearchContextParams", {"query"}}},
        {"search_inferences", {"SearchInferencesParams", {"query"}}},
        {"search_keywords", {"SearchKeywordsParams", {"query"}}},
        {"search_knowledge", {"SearchKnowledgeParams", {"query", "model"}}},
        {"search_plans", {"SearchPlansParams", {"query"}}},
        {"spread_search_context", {"SpreadSearchParams", {"query"}}},
    };
    for (const auto& [name, want] : expected) {
        const json& schema = by_name[name]["inputSchema"];
        EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema") << name;
        EXPECT_EQ(schema["title"], want.first) << name;
        EXPECT_EQ(schema["type"], "object") << name;
        if (want.second.is_null()) {
            EXPECT_EQ(schema.size(), 3u) << name;
        } else {
            EXPECT_EQ(schema["required"], want.second) << name;
            for (const auto& [prop, _] : schema["properties"].items()) {
                bool required =
                    std::find(want.second.begin(), want.second.end(), prop) != want.second.end();
                const json& type = schema["properties"][prop].contains("type")
                                       ? schema["properties"][prop]["type"]
                                       : schema["properties"][prop]["anyOf"][1]["type"];
                bool nullable = type == "null" || (type.is_array() && type.back() == "null");
                EXPECT_NE(required, nullable) << name << "." << prop;
            }
        }
        EXPECT_EQ(schema.contains("$defs"),
                  schema.contains("properties") && schema["properties"].contains("files"))
            << name;
    }
}

TEST(McpCatalogue, SpreadSearchSchemaInFull) {
    const json& schema = input_schema<SpreadSearchParams>();
    EXPECT_EQ(schema, json::parse(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "SpreadSearchParams",
        "type": "object",
        "properties": {
            "query": {"type": "string"},
            "k": {"type": ["integer", "null"], "format": "uint", "minimum": 0},
            "threshold": {"type": ["number", "null"], "format": "float"},
            "spread_n": {"type": ["integer", "null"], "format": "uint", "minimum": 0},
            "max_chars": {"type": ["integer", "null"], "format": "uint", "minimum": 0}
        },
        "required": ["query"]
    })"));
    // Emitted with sorted keys, properties included.
    std::string text = schema.dump();
    EXPECT_LT(text.find("\"k\""), text.find("\"max_chars\""));
    EXPECT_LT(text.find("\"max_chars\""), text.find("\"query\""));
    EXPECT_LT(text.find("\"query\""), text.find("\"spread_n\""));
    EXPECT_LT(text.find("\"spread_n\""), text.find("\"threshold\""));
    EXPECT_EQ(&schema, &input_schema<SpreadSearchParams>());
}

TEST(McpCatalogue, FileReferenceSchemaIsCarriedInDefs) {
    const json& schema = input_schema<RefreshSourceParams>();
    EXPECT_EQ(schema["properties"]["node_id"],
              json::parse(R"({"type":"integer","format":"uint64","minimum":0})"));
    EXPECT_EQ(schema["properties"]["files"],
              json::parse(R"({"anyOf":[{"$ref":"#/$defs/FileRefInputs"},{"type":"null"}]})"));
    EXPECT_EQ(schema["$defs"]["FileRefInputs"],
              json::parse(R"({"type":"array","items":{"$ref":"#/$defs/FileRefInput"}})"));
    const json& input = schema["$defs"]["FileRefInput"];
    EXPECT_EQ(input["description"], "Flat input shape shared by MCP params and REST bodies.");
    EXPECT_EQ(input["required"], json::array({"path"}));
    EXPECT_EQ(input["properties"]["line_start"]["format"], "uint32");
    EXPECT_EQ(input_schema<SavePlanParams>()["properties"]["topics"],
              json::parse(R"({"type":["array","null"],"items":{"type":"string"}})"));
}

TEST(McpCatalogue, CallDispatchErrors) {
    Seen seen;
    ToolBodies bodies = test_bodies(seen);
    struct Case {
        const char* name;
        json params;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"name in another case",
         {{"name", "Locate"}, {"arguments", {{"query", "q"}}}},
         "tool not found"},
        {"unknown tool asking for a task",
         {{"name", "nope"}, {"task", {{"ttl", 1000}}}},
         "tool not found"},
        {"task invocation",
         {{"name", "locate"}, {"arguments", {{"query", "q"}}}, {"task", {{"ttl", 1000}}}},
         "Tool does not support task-based invocation"},
        {"no arguments",
         {{"name", "locate"}},
         "failed to deserialize parameters: missing field `query`"},
        {"null arguments",
         {{"name", "locate"}, {"arguments", nullptr}},
         "failed to deserialize parameters: missing field `query`"},
        {"arguments not an object",
         {{"name", "locate"}, {"arguments", json::array({1})}},
         "failed to deserialize parameters: invalid type: sequence, expected struct LocateParams"},
        {"second required property",
         {{"name", "search_knowledge"}, {"arguments", {{"query", "q"}}}},
         "failed to deserialize parameters: missing field `model`"},
        {"negative count",
         {{"name", "locate"}, {"arguments", {{"query", "q"}, {"k", -1}}}},
         "failed to deserialize parameters: invalid value: integer `-1`, expected usize"},
        {"a type error is found before a missing property",
         {{"name", "locate"}, {"arguments", {{"k", "3"}}}},
         "failed to deserialize parameters: invalid type: string \"3\", expected usize"},
        {"null for a required text",
         {{"name", "locate"}, {"arguments", {{"query", nullptr}}}},
         "failed to deserialize parameters: invalid type: null, expected a string"},
        {"fractional id",
         {{"name", "complete_task"}, {"arguments", {{"task_id", 1.5}}}},
         "failed to deserialize parameters: invalid type: floating point `1.5`, expected u64"},
        {"threshold as text",
         {{"name", "spread_search_context"},
          {"arguments", {{"query", "q"}, {"threshold", "high"}}}},
         "failed to deserialize parameters: invalid type: string \"high\", expected f32"},
        {"topic that is not text",
         {{"name", "save_plan"},
          {"arguments", {{"title", "t"}, {"content", "c"}, {"topics", {"a", 1}}}}},
         "failed to deserialize parameters: invalid type: integer `1`, expected a string"},
        {"bad files entry",
         {{"name", "save_inference"},
          {"arguments", {{"topic", "t"}, {"content", "c"}, {"files", json::array({5})}}}},
         "failed to deserialize parameters: invalid files entry: 5"},
        {"bad files value",
         {{"name", "refresh_source"}, {"arguments", {{"node_id", 1}, {"files", 5}}}},
         "failed to deserialize parameters: invalid files value: 5"},
        {"no tool name", json::object(), "missing field `name`"},
    };
    for (const auto& c : cases) {
        auto r = call(bodies, c.params);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, -32602) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // None of them reached a body.
    EXPECT_FALSE(seen.locate || seen.spread || seen.refresh || seen.inference);
}

TEST(McpCatalogue, CallDecodesArgumentsAndWrapsTheText) {
    Seen seen;
    ToolBodies bodies = test_bodies(seen);

    auto r = call(bodies, {{"name", "get_next_task"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(
        *r, json::parse(R"({"content":[{"type":"text","text":"Queue is empty — no pending tasks."}],
                                  "isError":false})"));
    EXPECT_EQ(seen.get_next_task_calls, 1);

    // null and absent mean the same; unknown properties are ignored.
    ASSERT_TRUE(call(bodies, {{"name", "locate"},
                              {"arguments", {{"query", "q"}, {"k", nullptr}, {"zzz", true}}}}));
    EXPECT_EQ(seen.locate->query, "q");
    EXPECT_FALSE(seen.locate->k);

    ASSERT_TRUE(call(bodies, {{"name", "spread_search_context"},
                              {"arguments",
                               {{"query", "auth"},
                                {"k", 5},
                                {"threshold", 0.7},
                                {"spread_n", 0},
                                {"max_chars", 256}}}}));
    EXPECT_EQ(seen.spread->k, 5u);
    EXPECT_EQ(seen.spread->threshold, 0.7f);
    EXPECT_EQ(seen.spread->spread_n, 0u);
    EXPECT_EQ(seen.spread->max_chars, 256u);

    // Parsed from text, as arguments arrive from a client.
    ASSERT_TRUE(
        call(bodies, json::parse(R"({"name":"refresh_source","arguments":{"node_id":42}})")));
    EXPECT_EQ(seen.refresh->node_id, 42u);
    EXPECT_FALSE(seen.refresh->files);
    ASSERT_TRUE(call(
        bodies, json::parse(R"({"name":"refresh_source","arguments":{"node_id":42,"files":[]}})")));
    ASSERT_TRUE(seen.refresh->files);
    EXPECT_TRUE(seen.refresh->files->empty());

    ASSERT_TRUE(
        call(bodies, {{"name", "save_inference"},
                      {"arguments",
                       {{"topic", "t"},
                        {"content", "c"},
                        {"files", json::array({"/src/a.rs:10-42", {{"path", "/src/b.rs"}}})}}}}));
    ASSERT_EQ(seen.inference->files->size(), 2u);
    EXPECT_EQ((*seen.inference->files)[0].line_end, 42u);
    EXPECT_EQ((*seen.inference->files)[1].path, "/src/b.rs");
    EXPECT_EQ(
        recorded_args(*seen.inference).dump(),
        R"({"content":"c","files":[{"line_end":42,"line_start":10,"path":"/src/a.rs"},)"
        R"({"line_end":null,"line_start":null,"path":"/src/b.rs"}],"topic":"t","topics":null})");
}

TEST(McpCatalogue, RecordedArgumentsKeepCallerValues) {
    EXPECT_EQ(recorded_args(SearchContextParams{"q", std::nullopt, std::nullopt}).dump(),
              R"({"k":null,"max_chars":null,"query":"q"})");
    EXPECT_EQ(
        recorded_args(SpreadSearchParams{"q", 3, 0.7f, std::nullopt, std::nullopt}).dump(),
        R"({"k":3,"max_chars":null,"query":"q","spread_n":null,"threshold":0.699999988079071})");
    EXPECT_EQ(recorded_args(GetNextTaskParams{}).dump(), "{}");
    EXPECT_EQ(recorded_args(EnqueueParams{"x", std::nullopt}).dump(),
              R"({"description":null,"topic":"x"})");
}

TEST(McpCatalogue, AnswersToOtherMethods) {
    ToolBodies bodies;
    auto init = handle_request("initialize", {{"protocolVersion", "2025-03-26"}}, bodies);
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["protocolVersion"], "2025-11-25");
    EXPECT_EQ((*init)["capabilities"], json::parse(R"({"tools":{}})"));
    EXPECT_EQ((*init)["serverInfo"], json::parse(R"({"name":"EkkE","version":"0.2.8"})"));
    std::string instructions = (*init)["instructions"];
    EXPECT_EQ(code_points(instructions), 1714u);
    EXPECT_EQ(instructions.rfind(
                  "For 'where is X' or file-location queries, call locate first — it returns", 0),
              0u);
    EXPECT_NE(
        instructions.find(
            " files format for save/add calls: items may be {path, line_start, line_end} objects "
            "or strings like '/abs/path.rs:10-42'. "),
        std::string::npos);
    EXPECT_TRUE(
        instructions.ends_with("Use complete_task(task_id) when done with the current queue item, "
                               "then call get_next_task again to "
                               "continue."));

    const std::map<std::string, json> empty_answers = {
        {"ping", json::object()},
        {"prompts/list", {{"prompts", json::array()}}},
        {"resources/list", {{"resources", json::array()}}},
        {"resources/templates/list", {{"resourceTemplates", json::array()}}},
        {"completion/complete", {{"completion", {{"values", json::array()}}}}},
    };
    for (const auto& [method, want] : empty_answers) {
        auto r = handle_request(method, json::object(), bodies);
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(*r, want) << method;
    }
    for (const char* method :
         {"prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe",
          "logging/setLevel", "tasks/list", "tasks/get", "tasks/result", "tasks/cancel",
          "sampling/createMessage", "whatever"}) {
        auto r = handle_request(method, json::object(), bodies);
        ASSERT_FALSE(r) << method;
        EXPECT_EQ(r.error().code, -32601) << method;
        EXPECT_EQ(r.error().message, method);
    }
}

TEST(McpCatalogue, ServesThroughTheTransport) {
    Seen seen;
    McpTransport transport([&seen] { return tool_session(test_bodies(seen)); });
    auto post = [&](const std::string& body, const std::string& sid) {
        http::Request r;
        r.method = "POST";
        r.headers = {{"Host", "127.0.0.1:47821"},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}};
        if (!sid.empty()) r.headers.emplace_back("Mcp-Session-Id", sid);
        r.body = body;
        return transport.handle(r);
    };
    auto data_of = [](const http::Response& r) {
        auto frames = r.stream->take().frames;
        std::string frame = frames.at(0);
        return json::parse(frame.substr(frame.find("data: ") + 6));
    };
    auto init = post(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",
                       "capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
        "");
    std::string sid(init.header("Mcp-Session-Id").value_or(""));
    EXPECT_EQ(data_of(init)["result"]["serverInfo"]["name"], "EkkE");
    auto listed = data_of(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", sid));
    EXPECT_EQ(listed["result"]["tools"].size(), 14u);
    auto called = data_of(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call",
                                   "params":{"name":"locate","arguments":{"query":"where"}}})",
                               sid));
    EXPECT_EQ(called["result"]["content"][0]["text"], "located");
    auto refused = data_of(
        post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"locate"}})", sid));
    EXPECT_EQ(refused["error"]["message"],
              "failed to deserialize parameters: missing field `query`");
}

}  // namespace
