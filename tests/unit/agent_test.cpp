#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/context.hpp"
#include "agent/run.hpp"
#include "util/json_decode.hpp"

namespace ekke::agent {
namespace {

using nlohmann::json;

TEST(AgentEvent, JsonFormsPutTheTypeFirstThenFieldsInOrder) {
    struct Case {
        AgentEvent event;
        std::string text;
    } cases[] = {
        {AssistantMessage{"hi"}, R"({"type":"AssistantMessage","content":"hi"})"},
        {ToolCall{"web_search", {{"searches", 2}}},
         R"({"type":"ToolCall","name":"web_search","args":{"searches":2}})"},
        {ToolCall{"x", json::array({1, "a"})}, R"({"type":"ToolCall","name":"x","args":[1,"a"]})"},
        {ToolResult{"spread_search_context", "r"},
         R"({"type":"ToolResult","name":"spread_search_context","result":"r"})"},
        {Done{}, R"({"type":"Done"})"},
        {Error{"boom"}, R"({"type":"Error","message":"boom"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.event).dump(), c.text);
}

TEST(AgentEvent, SystemPromptIsTheFixedInstruction) {
    EXPECT_EQ(SYSTEM_PROMPT.size(), 590u);
    EXPECT_EQ(SYSTEM_PROMPT.rfind(
                  "You are a knowledge assistant with memory of the current conversation. ", 0),
              0u);
    EXPECT_NE(SYSTEM_PROMPT.find("earlier messages \u2014 do not treat"), std::string_view::npos);
    EXPECT_TRUE(SYSTEM_PROMPT.ends_with("Respond in the same language the user used."));
}

TEST(AgentRunRequest, DecodesOptionalFieldsAndRefusesBadShapes) {
    auto full = AgentRunRequest::decode(json::parse(R"({
        "task": "t", "provider": "", "model": "m",
        "history": [{"role": "assistant", "content": "c"}],
        "images": ["data:image/png;base64,AA=="], "web_search": true,
        "k": 5, "threshold": 0.25, "spread_n": 0, "unknown": 1})"));
    EXPECT_EQ(full.task, "t");
    EXPECT_EQ(full.provider, "");
    EXPECT_EQ(full.model, "m");
    ASSERT_TRUE(full.history && full.history->size() == 1);
    EXPECT_EQ((*full.history)[0].role, "assistant");
    EXPECT_EQ((*full.history)[0].content, "c");
    EXPECT_EQ(full.images, std::vector<std::string>{"data:image/png;base64,AA=="});
    EXPECT_EQ(full.web_search, true);
    EXPECT_EQ(full.k, 5u);
    EXPECT_EQ(full.threshold, 0.25f);
    EXPECT_EQ(full.spread_n, 0u);

    auto bare =
        AgentRunRequest::decode(json::parse(R"({"task": "t", "provider": null, "history": null})"));
    EXPECT_FALSE(bare.provider || bare.model || bare.history || bare.images || bare.web_search ||
                 bare.k || bare.threshold || bare.spread_n);

    struct Bad {
        const char* body;
        const char* message;
    } bad[] = {
        {R"({"model": "m"})", "missing field `task`"},
        {R"({"task": "t", "history": [{"content": "c"}]})", "missing field `role`"},
        {R"({"task": "t", "history": {"role": "r"}})", "invalid type"},
        {R"({"task": "t", "k": -1})", "expected u64"},
        {R"({"task": "t", "web_search": "yes"})", "invalid type"},
        {R"({"task": "t", "images": "x"})", "invalid type"},
        {R"([1])", "invalid type"},
    };
    for (const auto& b : bad) {
        try {
            AgentRunRequest::decode(json::parse(b.body));
            ADD_FAILURE() << b.body << " decoded";
        } catch (const jd::DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos)
                << b.body << ": " << e.what();
        }
    }
}

TEST(AgentContext, ScoresHaveTwoDecimalsRoundedToNearest) {
    struct Case {
        float score;
        const char* text;
    } cases[] = {
        {0.8731f, "0.87"},
        {0.876f, "0.88"},
        {1.0f, "1.00"},
        {0.0f, "0.00"},
        {-0.456f, "-0.46"},
        {0.999f, "1.00"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(two_decimals(c.score), c.text) << c.score;
}

TEST(AgentContext, RendersEveryRoleAndSourceForm) {
    vectordb::Node a;
    a.id = 7;
    a.context = "first";
    a.file_refs = {{"x.cpp", 1, 2, "h"}, {"y.md", std::nullopt, std::nullopt, std::nullopt}};
    vectordb::Node b;
    b.id = 8;
    b.context = "second\nline";
    b.file_refs = {{"z.py", 5, std::nullopt, std::nullopt}};
    std::vector<vectordb::SpreadHit> hits = {{a, vectordb::NodeRole::Seed, 0.9f},
                                             {b, vectordb::NodeRole::Prev, 0.123f},
                                             {a, vectordb::NodeRole::Next, 0.5f},
                                             {b, vectordb::NodeRole::Linked, 0.006f}};
    EXPECT_EQ(render_context(hits),
              "[id:7 seed score:0.90]\nfirst\n[source: x.cpp:1-2]\n[source: y.md]\n\n"
              "[id:8 prev score:0.12]\nsecond\nline\n[source: z.py]\n\n"
              "[id:7 next score:0.50]\nfirst\n[source: x.cpp:1-2]\n[source: y.md]\n\n"
              "[id:8 linked score:0.01]\nsecond\nline\n[source: z.py]");
    EXPECT_EQ(render_context({}), "");
}

TEST(AgentEventSender, SkipsUnencodableEventsAndEndsTheStreamWhenDropped) {
    auto stream = make_agent_channel();
    EXPECT_EQ(stream->options().capacity, 32u);
    EXPECT_EQ(stream->options().overflow, http::EventStream::Overflow::Block);
    {
        AgentEventSender tx(stream);
        tx.send(ToolResult{"spread_search_context", std::string("bad \xff byte")});
        tx.send(Done{});
    }
    auto batch = stream->take();
    ASSERT_EQ(batch.frames.size(), 1u);
    EXPECT_EQ(batch.frames[0], "data: {\"type\":\"Done\"}\n\n");
    EXPECT_TRUE(batch.finished);
}

}  // namespace
}  // namespace ekke::agent
