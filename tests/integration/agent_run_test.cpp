/*
 * Drives the agent run endpoint end to end against loopback fakes of Ollama, OpenAI and Groq,
 * reading its server-sent event stream into a RunResult. Each run checked here first emits a
 * spread-search tool call and its result, then either the model's answer followed by Done, or a
 * single Error. The tests check that shape, the exact request each provider receives, how web
 * searches are reported, the failure messages, request validation, and that a client disconnect
 * releases the run. Harness owns the fakes and a TestService wired to them; configure() replaces
 * the chat configuration in memory before a run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/run.hpp"
#include "fake_ollama.hpp"
#include "fake_openai.hpp"
#include "http_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::http_json;
using test::TestService;

// Distinctive fake keys, so the checks below can search every event and error message for them.
constexpr const char* kOpenAiKey = "sk-test-openai-key";
constexpr const char* kGroqKey = "gsk-test-groq-key";
// A data URL image: Ollama receives only the part after the comma, while the OpenAI-style
// providers receive the URL whole.
const std::string kPng = "data:image/png;base64,iVBORw0KGgo=";

// What one run returned, kept both as raw text and as parsed JSON.
struct RunResult {
    unsigned status = 0;
    std::optional<std::string> content_type, cache_control;
    // The raw text lets tests check exact number formatting, which parsed JSON comparison would
    // hide.
    std::vector<std::string> raw;  // the data of each event, as sent
    std::vector<json> events;
    bool ended = false;
};

json tool_call(const std::string& name, const json& args) {
    return {{"type", "ToolCall"}, {"name", name}, {"args", args}};
}
json tool_result(const std::string& name, const std::string& result) {
    return {{"type", "ToolResult"}, {"name", name}, {"result", result}};
}
// Mirrors the tool call the service emits with no k or threshold in the body. The default
// threshold is written exactly as the service serialises it, so the parsed values compare equal.
json search_call(const std::string& query, json threshold = 0.699999988079071, uint64_t k = 3) {
    return tool_call("spread_search_context",
                     {{"k", k}, {"query", query}, {"spread_n", 3}, {"threshold", threshold}});
}
json search_result(const std::string& text) {
    return tool_result("spread_search_context", text);
}
json answer(const std::string& text) {
    return {{"type", "AssistantMessage"}, {"content", text}};
}
json error(const std::string& text) {
    return {{"type", "Error"}, {"message", text}};
}
const json kDone = {{"type", "Done"}};
const std::string kNoResults = "No results found.";

// The service with every model server faked on loopback.
struct Harness {
    // Declared before svc, so the fakes are constructed first and their base URLs exist when svc's
    // configuration callback reads them.
    fake::FakeOllama ollama;
    fake::FakeOpenAi openai;
    fake::FakeOpenAi groq;
    TestService svc;

    Harness()
        : svc({}, [this](app::ServiceConfig& c) {
              // The order matters: the three endpoints are Ollama, OpenAI and Groq, in that order.
              c.endpoints = {ollama.base_url(), openai.base_url(), groq.base_url()};
          }) {}

    // Cases set empty keys too, which no update produces: laid out in memory, not saved.
    void configure(services::ChatConfig config) {
        *test::writable(svc.state().chat_config).write() = std::move(config);
    }

    // Opens a raw connection and collects the headers and up to 20 events, so a stream that never
    // ends still stops the test.
    RunResult run(const json& body) {
        RunResult out;
        test::HttpConnection conn(svc.port());
        conn.send("POST", "/api/agent/run", body.dump(), {{"Content-Type", "application/json"}});
        auto head = conn.receive_head();
        out.status = head.status;
        out.content_type = head.header("Content-Type");
        out.cache_control = head.header("Cache-Control");
        for (int i = 0; i < 20; ++i) {
            // Waits up to 20 seconds for each event; an empty result means the stream closed or
            // timed out.
            auto event = conn.next_event(20s);
            if (!event) break;
            if (event->starts_with(":")) continue;  // keep-alive comment
            EXPECT_EQ(event->rfind("data: ", 0), 0u) << *event;
            // Strips the 6-character "data: " prefix.
            out.raw.push_back(event->substr(6));
            // Parsing without exceptions turns bad JSON into a discarded value that fails the
            // comparisons, instead of aborting the whole test.
            out.events.push_back(json::parse(out.raw.back(), nullptr, false));
        }
        // Recorded separately so tests can require that the service closed the stream itself.
        out.ended = conn.stream_ended();
        return out;
    }

    // The last chat request Ollama received, as JSON.
    json ollama_chat() {
        auto sent = ollama.requests_to("/api/chat");
        // An empty json when no chat reached Ollama, so callers comparing fields fail instead of
        // crashing.
        return sent.empty() ? json() : sent.back().json();
    }
};

// Builds a node with the given id, embedding and text. Its topic is always "knowledge".
vectordb::Node node(uint64_t id, std::vector<float> embed, std::string context) {
    vectordb::Node n;
    n.id = id;
    n.embed = std::move(embed);
    n.context = std::move(context);
    n.topics = {"knowledge"};
    return n;
}

// Even with no model to answer, the search still runs first: one embedding request, then the
// Error, and no chat request at all.
TEST(AgentRun, OnlyTaskWithoutDefaultModelGivesExactlyThreeEvents) {
    Harness h;
    auto run = h.run({{"task", "what is spread search?"}});
    EXPECT_EQ(run.status, 200u);
    EXPECT_EQ(run.content_type, "text/event-stream");
    EXPECT_EQ(run.cache_control, "no-cache");
    EXPECT_TRUE(run.ended);
    ASSERT_EQ(run.raw.size(), 3u);
    EXPECT_EQ(
        run.raw[0],
        R"({"type":"ToolCall","name":"spread_search_context","args":{"k":3,"query":"what is spread search?","spread_n":3,"threshold":0.699999988079071}})");
    EXPECT_EQ(
        run.raw[1],
        R"({"type":"ToolResult","name":"spread_search_context","result":"No results found."})");
    EXPECT_EQ(run.raw[2],
              R"({"type":"Error","message":"No model specified and no default model configured"})");
    EXPECT_TRUE(h.ollama.requests_to("/api/chat").empty());
    EXPECT_EQ(h.ollama.requests_to("/api/embeddings").size(), 1u);
}

TEST(AgentRun, ContextFromTheGraphIsRenderedAndWrappedAroundTheQuestion) {
    Harness h;
    const std::string task = "how are chunks linked?";
    // The task's embedding is (1, 0), so each node's score below is simply the first coordinate of
    // its unit-length embedding.
    h.ollama.set_embedding(task, {1.0f, 0.0f});
    {
        auto g = h.svc.graph().write();
        auto seed = node(1, {1.0f, 0.0f}, "alpha");
        seed.file_refs = {{"src/a.rs", 3, 9, std::nullopt},
                          {"notes/b.md", 4, std::nullopt, std::nullopt}};
        // next and linked give the spread step two neighbours to pull in, even though k is 1.
        seed.next = 2;
        seed.linked = {3};
        auto next = node(2, {0.6f, 0.8f}, "beta");
        next.prev = 1;
        float c = 0.8731f;
        g->put(1, seed);
        g->put(2, next);
        // The point (c, sqrt(1 - c²)) lies on the unit circle, so its cosine against (1, 0) is c:
        // 0.8731 prints as 0.87.
        g->put(3, node(3, {c, std::sqrt(1.0f - c * c)}, "gamma"));
    }
    // The expected rendering: seed at 1.00, next at 0.6·1 + 0.8·0 = 0.60, linked at 0.87. Each
    // node carries its role label. A source line shows a range only when both lines are present.
    const std::string context =
        "[id:1 seed score:1.00]\nalpha\n[source: src/a.rs:3-9]\n[source: notes/b.md]\n\n"
        "[id:2 next score:0.60]\nbeta\n\n"
        "[id:3 linked score:0.87]\ngamma";

    auto run = h.run({{"task", task}, {"model", "llama3.2"}, {"k", 1}, {"threshold", 0.5}});
    std::vector<json> expected = {search_call(task, 0.5, 1), search_result(context),
                                  answer(fake::FakeOllama::default_chat_answer), kDone};
    EXPECT_EQ(run.events, expected);
    // The threshold must be serialised as 0.5, not as a widened float value.
    EXPECT_NE(run.raw[0].find(R"("threshold":0.5})"), std::string::npos) << run.raw[0];
    json sent = h.ollama_chat();
    EXPECT_EQ(
        sent["messages"].back(),
        json({{"role", "user"}, {"content", "[CONTEXT]\n" + context + "\n[/CONTEXT]\n\n" + task}}));
}

// A dropped embedding request does not end the run. The search result reports the failure in
// parentheses, and the model receives the task without a context block.
TEST(AgentRun, EmbeddingFailureIsReportedAndTheQuestionGoesOutBare) {
    Harness h;
    h.svc.graph().write()->put(1, node(1, fake::text_embedding("q"), "never shown"));
    h.ollama.server().set_reply("/api/embeddings", fake::Reply::drop());
    auto run = h.run({{"task", "q"}, {"model", "llama3.2"}});
    ASSERT_EQ(run.events.size(), 4u);
    std::string result = run.events[1].value("result", "");
    EXPECT_EQ(result.rfind("(context unavailable: ", 0), 0u) << result;
    EXPECT_EQ(result.back(), ')');
    EXPECT_EQ(run.events[2], answer(fake::FakeOllama::default_chat_answer));
    EXPECT_EQ(run.events[3], kDone);
    EXPECT_EQ(h.ollama_chat()["messages"].back()["content"], "q");
}

// Provider and model choice, the messages each provider receives, and images.
TEST(AgentRun, ProviderChoiceAndMessageForms) {
    const std::vector<json> history = {{{"role", "user"}, {"content", "earlier"}},
                                       {{"role", "narrator"}, {"content", "any role passes"}}};
    struct Case {
        std::string label;
        services::ChatConfig config;
        json body;
        // Which endpoint received the single chat request, which decides the expected request
        // form.
        std::string path;  // where the chat went: "ollama", "openai", "openai-responses", "groq"
        std::string model;
    } cases[] = {
        {"defaults to ollama", {}, {{"model", "m1"}}, "ollama", "m1"},
        {"capitalised OpenAI is not openai",
         {kOpenAiKey, {}, {}, {}},
         {{"provider", "OpenAI"}, {"model", "m2"}},
         "ollama",
         "m2"},
        {"empty provider is ollama", {{}, {}, "groq", "dm"}, {{"provider", ""}}, "ollama", "dm"},
        {"configured defaults",
         {{}, kGroqKey, "groq", "llama-3.3"},
         json::object(),
         "groq",
         "llama-3.3"},
        {"request wins over defaults",
         {kOpenAiKey, kGroqKey, "groq", "dm"},
         {{"provider", "openai"}, {"model", "gpt-5-nano"}},
         "openai",
         "gpt-5-nano"},
        {"openai web search",
         {kOpenAiKey, {}, {}, {}},
         {{"provider", "openai"}, {"model", "gpt-5.5"}, {"web_search", true}},
         "openai-responses",
         "gpt-5.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        h.configure(c.config);
        json body = c.body;
        body["task"] = "question";
        body["history"] = history;
        body["images"] = {kPng, "plain"};
        auto run = h.run(body);
        ASSERT_EQ(run.events.size(), 4u) << json(run.events);
        EXPECT_EQ(run.events[1], search_result(kNoResults)) << "empty graph";
        EXPECT_EQ(run.events[3], kDone);

        json system = {{"role", "system"}, {"content", std::string(agent::SYSTEM_PROMPT)}};
        json whole_images_user = {{"role", "user"},
                                  {"content",
                                   {{{"type", "text"}, {"text", "question"}},
                                    {{"type", "image_url"}, {"image_url", {{"url", kPng}}}},
                                    {{"type", "image_url"}, {"image_url", {{"url", "plain"}}}}}}};
        json expected_messages = json::array({system, history[0], history[1], whole_images_user});
        size_t ollama_chats = h.ollama.requests_to("/api/chat").size();
        size_t openai_chats = h.openai.requests_to(fake::openai_chat_path).size();
        size_t responses = h.openai.requests_to(fake::openai_responses_path).size();
        size_t groq_chats = h.groq.requests_to(fake::groq_chat_path).size();
        // Exactly one chat request must have been made, across all four endpoints.
        EXPECT_EQ(ollama_chats + openai_chats + responses + groq_chats, 1u);

        if (c.path == "ollama") {
            ASSERT_EQ(ollama_chats, 1u);
            json sent = h.ollama_chat();
            // Ollama takes the images as a separate array: the data URL keeps only its part after
            // the comma, and a plain string passes unchanged.
            expected_messages[3] = {
                {"role", "user"}, {"content", "question"}, {"images", {"iVBORw0KGgo=", "plain"}}};
            EXPECT_EQ(
                sent,
                json({{"model", c.model}, {"messages", expected_messages}, {"stream", false}}));
            EXPECT_EQ(run.events[2], answer(fake::FakeOllama::default_chat_answer));
        } else if (c.path == "openai" || c.path == "groq") {
            auto& server = c.path == "openai" ? h.openai : h.groq;
            auto sent = server.requests_to(c.path == "openai" ? fake::openai_chat_path
                                                              : fake::groq_chat_path);
            ASSERT_EQ(sent.size(), 1u);
            // Each provider must be called with its own key and never with the other one.
            EXPECT_EQ(sent[0].header("Authorization"),
                      std::string("Bearer ") + (c.path == "openai" ? kOpenAiKey : kGroqKey));
            EXPECT_EQ(sent[0].json(), json({{"model", c.model}, {"messages", expected_messages}}));
            EXPECT_EQ(run.events[2], answer(fake::FakeOpenAi::default_chat_answer));
        } else {
            // With web search on, OpenAI uses the responses API. The system prompt moves to
            // instructions, and the input carries only the history and the user turn, with the
            // images as input_image parts.
            auto sent = h.openai.requests_to(fake::openai_responses_path);
            ASSERT_EQ(sent.size(), 1u);
            json input_user = {{"role", "user"},
                               {"content",
                                {{{"type", "input_text"}, {"text", "question"}},
                                 {{"type", "input_image"}, {"image_url", kPng}},
                                 {{"type", "input_image"}, {"image_url", "plain"}}}}};
            EXPECT_EQ(sent[0].json(), json({{"input", {history[0], history[1], input_user}},
                                            {"instructions", std::string(agent::SYSTEM_PROMPT)},
                                            {"model", c.model},
                                            {"tools", {{{"type", "web_search"}}}}}));
            EXPECT_EQ(run.events[2], answer(fake::FakeOpenAi::default_responses_answer));
        }
        // Neither key may leak into any event sent to the client.
        for (const auto& raw : run.raw) {
            EXPECT_EQ(raw.find(kOpenAiKey), std::string::npos);
            EXPECT_EQ(raw.find(kGroqKey), std::string::npos);
        }
    }
}

TEST(AgentRun, WebSearchReportsAndEmptyAnswers) {
    using fake::responses_message;
    using fake::responses_web_search_call;
    struct Case {
        std::string label;
        std::function<void(Harness&)> setup;
        json body;
        // The events expected after the search call and its result.
        std::vector<json> tail;  // the events after the spread-search pair
    } cases[] = {
        {"openai: two searches, answer parts joined",
         [](Harness& h) {
             h.openai.set_responses_output({responses_web_search_call(),
                                            responses_web_search_call(),
                                            responses_message({"A", "B"})});
         },
         {{"provider", "openai"}, {"web_search", true}},
         {tool_call("web_search", {{"searches", 2}}),
          tool_result("web_search", "performed 2 web searches"), answer("AB"), kDone}},
        {"openai: one search reads singular",
         [](Harness& h) {
             // A count of 1 switches the report to the singular "search".
             h.openai.set_responses_output({responses_web_search_call(), responses_message({"x"})});
         },
         {{"provider", "openai"}, {"web_search", true}},
         {tool_call("web_search", {{"searches", 1}}),
          tool_result("web_search", "performed 1 web search"), answer("x"), kDone}},
        {"openai: searches but no output_text",
         [](Harness& h) { h.openai.set_responses_output({responses_web_search_call()}); },
         {{"provider", "openai"}, {"web_search", true}},
         {error("OpenAI returned an empty response")}},
        {"groq: executed tools reported",
         [](Harness& h) {
             // Groq's count covers every executed tool entry, whatever its type, so three entries
             // report 3 searches.
             h.groq.set_executed_tools(
                 json::array({{{"type", "browser_search"}}, {{"type", "x"}}, {{"type", "y"}}}));
         },
         {{"provider", "groq"}, {"web_search", true}},
         {tool_call("web_search", {{"searches", 3}}),
          tool_result("web_search", "performed 3 web searches"),
          answer(fake::FakeOpenAi::default_chat_answer), kDone}},
        {"groq: no executed_tools, no report",
         [](Harness&) {},
         {{"provider", "groq"}, {"web_search", true}},
         {answer(fake::FakeOpenAi::default_chat_answer), kDone}},
        {"groq: executed tools ignored without web search",
         [](Harness& h) { h.groq.set_executed_tools(json::array({{{"type", "browser_search"}}})); },
         {{"provider", "groq"}},
         {answer(fake::FakeOpenAi::default_chat_answer), kDone}},
        {"empty content is a success without a message",
         [](Harness& h) { h.openai.set_chat_content(""); },
         {{"provider", "openai"}},
         {kDone}},
        {"null content is an error",
         [](Harness& h) { h.openai.set_chat_content(nullptr); },
         {{"provider", "openai"}},
         {error("Chat API returned an empty response")}},
        {"ollama without content sends only Done",
         [](Harness& h) {
             h.ollama.server().set_reply("/api/chat", fake::Reply::json({{"done", true}}));
         },
         {{"provider", "ollama"}},
         {kDone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        // Both keys are set, so provider choice alone decides each case.
        h.configure({kOpenAiKey, kGroqKey, {}, {}});
        c.setup(h);
        json body = c.body;
        body["task"] = "t";
        body["model"] = "m";
        auto run = h.run(body);
        std::vector<json> expected = {search_call("t"), search_result(kNoResults)};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(run.events, expected);
        EXPECT_TRUE(run.ended);
        auto groq_sent = h.groq.requests_to(fake::groq_chat_path);
        if (!groq_sent.empty()) {
            // json() gives null when the field is absent, so the else branch checks that no tools
            // were sent.
            json tools = groq_sent[0].json().value("tools", json());
            // Groq receives the browser_search tool only when the request asks for web search.
            if (c.body.value("web_search", false))
                EXPECT_EQ(tools, json::array({{{"type", "browser_search"}}}));
            else
                EXPECT_TRUE(tools.is_null());
        }
    }
}

TEST(AgentRun, FailuresEndWithOneError) {
    struct Case {
        std::string label;
        services::ChatConfig config;
        std::function<void(Harness&)> setup;
        json body;
        // The "..." convention covers messages that embed text from a parser or the network, which
        // is not fixed.
        std::string message;  // exact, or a prefix when it ends with "..."
    } cases[] = {
        {"groq without key",
         {kOpenAiKey, {}, {}, {}},
         {},
         {{"provider", "groq"}, {"model", "m"}},
         "Groq API key not configured \u2014 set it in the desktop app"},
        {"groq with empty key",
         {{}, "", {}, {}},
         {},
         {{"provider", "groq"}, {"model", "m"}, {"web_search", true}},
         "Groq API key not configured \u2014 set it in the desktop app"},
        {"openai without key",
         {{}, kGroqKey, {}, {}},
         {},
         {{"provider", "openai"}, {"model", "m"}, {"web_search", true}},
         "OpenAI API key not configured \u2014 set it in the desktop app"},
        {"empty model despite a default",
         {{}, {}, {}, "llama3.2"},
         {},
         {{"model", ""}},
         "No model specified and no default model configured"},
        {"empty default model",
         {{}, {}, {}, ""},
         {},
         json::object(),
         "No model specified and no default model configured"},
        {"ollama 404",
         {},
         [](Harness& h) {
             h.ollama.server().set_reply("/api/chat",
                                         fake::Reply::text(404, "model \"m\" not found"));
         },
         {{"model", "m"}},
         "Ollama error 404 Not Found: model \"m\" not found"},
        {"ollama bad body",
         {},
         [](Harness& h) {
             h.ollama.server().set_reply("/api/chat", fake::Reply::text(200, "not json"));
         },
         {{"model", "m"}},
         "Ollama response parse error: ..."},
        {"openai 429",
         {kOpenAiKey, {}, {}, {}},
         [](Harness& h) {
             h.openai.server().set_reply(fake::openai_chat_path,
                                         fake::Reply::text(429, "slow down"));
         },
         {{"provider", "openai"}, {"model", "m"}},
         "Chat API error 429 Too Many Requests: slow down"},
        {"openai responses 500",
         {kOpenAiKey, {}, {}, {}},
         [](Harness& h) {
             h.openai.server().set_reply(fake::openai_responses_path,
                                         fake::Reply::text(500, "down"));
         },
         {{"provider", "openai"}, {"model", "m"}, {"web_search", true}},
         "OpenAI error 500 Internal Server Error: down"},
        {"groq unreachable",
         {{}, kGroqKey, {}, {}},
         [](Harness& h) { h.groq.server().set_reply(fake::groq_chat_path, fake::Reply::drop()); },
         {{"provider", "groq"}, {"model", "m"}},
         "Chat API connection error: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        h.configure(c.config);
        // Some cases leave setup empty, and calling an empty std::function would throw.
        if (c.setup) c.setup(h);
        json body = c.body;
        body["task"] = "t";
        auto run = h.run(body);
        ASSERT_EQ(run.events.size(), 3u) << "status " << run.status << " " << json(run.events);
        EXPECT_EQ(run.events[0], search_call("t"));
        EXPECT_EQ(run.events[1], search_result(kNoResults));
        EXPECT_EQ(run.events[2].value("type", ""), "Error");
        std::string message = run.events[2].value("message", "");
        if (c.message.ends_with("...")) {
            std::string prefix = c.message.substr(0, c.message.size() - 3);
            EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
            // Requires some detail after the prefix, so a bare prefix does not pass.
            EXPECT_GT(message.size(), prefix.size());
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(message.find(kOpenAiKey), std::string::npos);
        EXPECT_EQ(message.find(kGroqKey), std::string::npos);
        EXPECT_TRUE(run.ended);
    }
    // The key checks come before any network access.
    Harness h;
    // With Groq as the default and no key, the run must fail before contacting Groq or OpenAI.
    h.configure({{}, {}, "groq", "m"});
    h.run({{"task", "t"}});
    EXPECT_TRUE(h.groq.requests().empty());
    EXPECT_TRUE(h.openai.requests().empty());
}

TEST(AgentRun, MalformedBodyIsRefusedBeforeAnyStream) {
    Harness h;
    // A missing field is rejected with 422 before any stream starts.
    auto missing = http_json(h.svc.port(), "POST", "/api/agent/run", {{"model", "m"}});
    EXPECT_EQ(missing.status, 422u);
    EXPECT_NE(missing.body.find("missing field `task`"), std::string::npos) << missing.body;
    auto bad_history = http_json(h.svc.port(), "POST", "/api/agent/run",
                                 {{"task", "t"}, {"history", {{{"role", "user"}}}}});
    EXPECT_EQ(bad_history.status, 422u);
    EXPECT_NE(bad_history.body.find("missing field `content`"), std::string::npos)
        << bad_history.body;
    // Not even the embedding request is made, so validation happens before the search.
    EXPECT_TRUE(h.ollama.requests().empty());
}

// A client that leaves while the provider is thinking does not keep the provider call
// (and the run's thread) waiting for an answer nobody will read.
TEST(AgentRun, DisconnectAbandonsTheProviderCall) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> chat_calls{0};
    fake::HttpServer slow([&](const fake::Request& r) {
        if (r.path == "/api/embeddings") return fake::Reply::json({{"embedding", {1.0, 0.0}}});
        if (r.path == "/api/chat") {
            ++chat_calls;
            std::unique_lock lock(m);
            cv.wait_for(lock, 60s, [&] { return release; });
            return fake::Reply::json({{"message", {{"content", "too late"}}}});
        }
        return fake::Reply::text(404, "");
    });
    {
        TestService svc({}, [&](app::ServiceConfig& c) {
            // The other two providers point at closed ports, so only slow can ever answer.
            c.endpoints = {slow.base_url(), fake::closed_port_url(), fake::closed_port_url()};
        });
        // Earlier tests' runs have all ended; wait out any thread still unwinding.
        for (int i = 0; i < 500 && agent::agent_runs_in_progress() != 0; ++i)
            std::this_thread::sleep_for(10ms);
        // The run counter is process-wide, so the test needs a zero baseline before it can
        // attribute a count of 1 to its own run.
        ASSERT_EQ(agent::agent_runs_in_progress(), 0u);

        test::HttpConnection conn(svc.port());
        conn.send("POST", "/api/agent/run", json({{"task", "t"}, {"model", "m"}}).dump(),
                  {{"Content-Type", "application/json"}});
        ASSERT_EQ(conn.receive_head().status, 200u);
        // The first two events are the search call and its result; the chat starts after them.
        ASSERT_TRUE(conn.next_event(20s));
        ASSERT_TRUE(conn.next_event(20s));
        // Waits up to 20 seconds for the chat request to reach the blocked handler.
        for (int i = 0; i < 2000 && chat_calls == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(chat_calls, 1);
        EXPECT_EQ(agent::agent_runs_in_progress(), 1u);
        conn.close();

        // Gives the run up to 30 seconds to notice the closed connection and end, well under the
        // handler's 60-second wait.
        for (int i = 0; i < 3000 && agent::agent_runs_in_progress() != 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(agent::agent_runs_in_progress(), 0u) << "the run still waits for the provider";
        std::lock_guard lock(m);
        // release is still false, so the run ended without the provider ever answering.
        EXPECT_FALSE(release);
    }
    {
        std::lock_guard lock(m);
        // Set only after the service is destroyed, which unblocks the handler so slow, declared
        // outside the block, can shut down when the test ends.
        release = true;
    }
    cv.notify_all();
}

}  // namespace
}  // namespace ekke
