/*
 * Tests call_chat_provider against local fake Ollama and OpenAI-style servers, one of which stands
 * in for Groq. The tests check which service each provider string reaches, the exact JSON body and
 * authorization header sent, how answers and web-search counts are read from replies, and the
 * error text for each failure. The fixture points ServiceEndpoints at the fakes and supplies keys.
 * Individual tests replace config or an endpoint base to provoke missing-key and connection
 * failures, and several error paths are checked not to contain the key.
 */
#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "fake_openai.hpp"
#include "services/chat.hpp"

namespace ekke::services {
namespace {

using fake::Reply;
using nlohmann::json;

// A data URL. Only the part after its base64 marker is kept in the Ollama form of a message.
const std::string kDataUrl = "data:image/png;base64,iVBORw0KGgo=";

// Members are built in declaration order, so endpoints can read the fakes' base URLs. Requests are
// given as provider, model, history, question, images and the web-search flag.
class ServicesChat : public ::testing::Test {
  protected:
    fake::FakeOllama ollama;
    fake::FakeOpenAi openai;
    fake::FakeOpenAi groq;
    ServiceEndpoints endpoints{ollama.base_url(), openai.base_url(), groq.base_url()};
    HttpClient http;
    // The OpenAI key comes first and the Groq key second; the last two fields are left empty.
    services::ChatConfig config{"sk-openai-secret", "gsk-groq-secret", std::nullopt, std::nullopt};

    Result<ChatOutcome> call(ChatRequest req) {
        return call_chat_provider(http, config, endpoints, req);
    }

    // Used to show that a failure happened before any request reached any fake.
    size_t total_requests() const {
        return ollama.requests().size() + openai.requests().size() + groq.requests().size();
    }
};

// One expected outcome for a scripted reply (none: nothing listens).
struct Case {
    std::optional<Reply> reply;
    std::string expected;  // exact error, or a prefix when `prefix`
    bool prefix;
    std::optional<std::string> answer;  // success with this answer instead
};
Case error_is(std::optional<Reply> r, std::string text) {
    return {std::move(r), std::move(text), false, std::nullopt};
}
Case error_starts(std::optional<Reply> r, std::string text) {
    return {std::move(r), std::move(text), true, std::nullopt};
}
Case answers(Reply r, std::string answer) {
    return {std::move(r), "", false, std::move(answer)};
}

// A success must carry the expected answer and no web-search report. A failure compares the whole
// error, or, for prefix cases, also requires text after the prefix, so the underlying cause must
// be present.
void check(const Case& c, const Result<ChatOutcome>& r) {
    if (c.answer) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->answer, *c.answer);
        EXPECT_FALSE(r->web_search);
        return;
    }
    ASSERT_FALSE(r) << c.expected;
    if (c.prefix) {
        EXPECT_TRUE(r.error().starts_with(c.expected) && r.error().size() > c.expected.size())
            << r.error();
    } else {
        EXPECT_EQ(r.error(), c.expected);
    }
}

// The leading system message of the chat-completions and Ollama bodies.
json system_message() {
    return {{"role", "system"}, {"content", std::string(SYSTEM_PROMPT)}};
}

TEST(ServicesChatPrompt, SystemPromptIsTheFixedText) {
    // Pins the prompt's length, start and end, so any edit to its wording fails here.
    EXPECT_EQ(SYSTEM_PROMPT.size(), 590u);
    EXPECT_TRUE(SYSTEM_PROMPT.starts_with("You are a knowledge assistant with memory"));
    EXPECT_NE(SYSTEM_PROMPT.find("earlier messages \xE2\x80\x94 do not treat"),
              std::string_view::npos);
    EXPECT_TRUE(SYSTEM_PROMPT.ends_with("Respond in the same language the user used."));
}

TEST(ServicesChatPrompt, UserMessageForms) {
    // Without images, content is a plain string. With images, it becomes a text part followed by
    // one image_url part per entry, each passed through whether or not it is a data URL.
    EXPECT_EQ(build_chat_user_message("q", {}), json({{"role", "user"}, {"content", "q"}}));
    EXPECT_EQ(build_chat_user_message("q", {kDataUrl, "raw"}),
              json({{"role", "user"},
                    {"content",
                     {{{"type", "text"}, {"text", "q"}},
                      {{"type", "image_url"}, {"image_url", {{"url", kDataUrl}}}},
                      {{"type", "image_url"}, {"image_url", {{"url", "raw"}}}}}}}));

    EXPECT_EQ(build_ollama_user_message("q", {}), json({{"role", "user"}, {"content", "q"}}));
    // Ollama keeps content as text and lists images separately. Each image keeps only what follows
    // the first base64, marker, or the whole entry when there is no marker; the third entry shows
    // that only the first marker splits.
    EXPECT_EQ(build_ollama_user_message("q", {kDataUrl, "plainbytes", "a base64,b base64,c"}),
              json({{"role", "user"},
                    {"content", "q"},
                    {"images", {"iVBORw0KGgo=", "plainbytes", "b base64,c"}}}));

    // The responses form always uses a parts array, even with no images, and gives an image's URL
    // directly rather than inside an object.
    EXPECT_EQ(build_responses_user_message("q", {}),
              json({{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "q"}}}}}));
    EXPECT_EQ(build_responses_user_message("q", {kDataUrl}),
              json({{"role", "user"},
                    {"content",
                     {{{"type", "input_text"}, {"text", "q"}},
                      {{"type", "input_image"}, {"image_url", kDataUrl}}}}}));

    // The singular is used only for exactly one; zero takes the plural.
    EXPECT_EQ(WebSearchReport{1}.result_text(), "performed 1 web search");
    EXPECT_EQ(WebSearchReport{0}.result_text(), "performed 0 web searches");
    EXPECT_EQ(WebSearchReport{3}.result_text(), "performed 3 web searches");
    EXPECT_EQ(WebSearchReport{2}.args(), json({{"searches", 2}}));
}

TEST_F(ServicesChat, ProviderChoiceReachesTheRightServiceWithTheRightBody) {
    // An unknown role is sent as-is, so history roles are not filtered or mapped.
    std::vector<HistoryMessage> history = {{"user", "earlier q"}, {"wizard", "odd role kept"}};
    json sent_history = {{{"role", "user"}, {"content", "earlier q"}},
                         {{"role", "wizard"}, {"content", "odd role kept"}}};

    // Groq: chat completions under /openai/v1, images whole, no tools without web search.
    auto g = call({"groq", "llama-x", history, "question", {kDataUrl}, false});
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->answer, fake::FakeOpenAi::default_chat_answer);
    EXPECT_FALSE(g->web_search);
    // requests_to filters the fake's log by path, so a count of one means a single request reached
    // the chat route.
    auto greq = groq.requests_to(fake::groq_chat_path);
    ASSERT_EQ(greq.size(), 1u);
    json expected_messages = json::array({system_message()});
    for (const auto& h : sent_history) expected_messages.push_back(h);
    expected_messages.push_back(build_chat_user_message("question", {kDataUrl}));
    // With web search off, no tools key is sent at all.
    EXPECT_EQ(greq[0].json(), json({{"model", "llama-x"}, {"messages", expected_messages}}));
    EXPECT_EQ(greq[0].header("authorization"), "Bearer gsk-groq-secret");

    // OpenAI without web search: chat completions under /v1 with the same messages.
    auto o = call({"openai", "gpt-5.4", history, "question", {kDataUrl}, false});
    ASSERT_TRUE(o) << o.error();
    auto oreq = openai.requests_to(fake::openai_chat_path);
    ASSERT_EQ(oreq.size(), 1u);
    // The messages array is the same as for Groq; only the base URL and the key differ.
    EXPECT_EQ(oreq[0].json(), json({{"model", "gpt-5.4"}, {"messages", expected_messages}}));
    EXPECT_EQ(oreq[0].header("authorization"), "Bearer sk-openai-secret");

    // OpenAI with web search: the responses endpoint, no system message in the input.
    auto w = call({"openai", "gpt-5.4", history, "question", {kDataUrl}, true});
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->answer, fake::FakeOpenAi::default_responses_answer);
    // Asking for search does not by itself produce a report; the reply has to show searches.
    EXPECT_FALSE(w->web_search);
    auto wreq = openai.requests_to(fake::openai_responses_path);
    ASSERT_EQ(wreq.size(), 1u);
    json input = sent_history;
    input.push_back(build_responses_user_message("question", {kDataUrl}));
    // The system prompt moves into instructions, the history goes into input unchanged, and web
    // search is requested as a tool.
    EXPECT_EQ(wreq[0].json(), json({{"input", input},
                                    {"instructions", std::string(SYSTEM_PROMPT)},
                                    {"model", "gpt-5.4"},
                                    {"tools", {{{"type", "web_search"}}}}}));

    // Everything else goes to Ollama, with base64 payloads only and no key.
    for (std::string provider : {"ollama", "", "OpenAI", "mistral"}) {
        // Cleared so each iteration counts only its own request.
        ollama.server().clear_requests();
        auto l = call({provider, "llama3.2", history, "question", {kDataUrl}, true});
        ASSERT_TRUE(l) << l.error();
        EXPECT_EQ(l->answer, fake::FakeOllama::default_chat_answer);
        EXPECT_FALSE(l->web_search);
        auto lreq = ollama.requests_to("/api/chat");
        ASSERT_EQ(lreq.size(), 1u) << provider;
        json lmessages = json::array({system_message()});
        for (const auto& h : sent_history) lmessages.push_back(h);
        lmessages.push_back(
            {{"role", "user"}, {"content", "question"}, {"images", {"iVBORw0KGgo="}}});
        EXPECT_EQ(lreq[0].json(),
                  json({{"messages", lmessages}, {"model", "llama3.2"}, {"stream", false}}));
        // header() returns an optional, and it is empty here because no key is sent to Ollama.
        EXPECT_FALSE(lreq[0].header("authorization"));
    }
    // These totals show the Ollama loop sent nothing to the other fakes; OpenAI's two requests are
    // the chat and responses calls above.
    EXPECT_EQ(groq.requests().size(), 1u);
    EXPECT_EQ(openai.requests().size(), 2u);
}

TEST_F(ServicesChat, MissingKeysFailWithoutNetwork) {
    // A missing key and an empty key are both treated as not configured, whether or not search is
    // requested.
    for (auto key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        config = services::ChatConfig{key, key, std::nullopt, std::nullopt};
        for (bool search : {false, true}) {
            auto g = call({"groq", "m", {}, "q", {}, search});
            ASSERT_FALSE(g);
            EXPECT_EQ(g.error(),
                      "Groq API key not configured \xE2\x80\x94 set it in the desktop app");
            auto o = call({"openai", "m", {}, "q", {}, search});
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error(),
                      "OpenAI API key not configured \xE2\x80\x94 set it in the desktop app");
        }
    }
    // No request reached any fake, so the key check runs before any connection is made.
    EXPECT_EQ(total_requests(), 0u);
}

TEST_F(ServicesChat, OpenAiWebSearchCountsCallsAndJoinsOutputText) {
    // The reply holds two search calls, a message with two text parts and a reasoning item. Calls
    // are counted, texts are joined with no separator, and other item types are ignored.
    openai.set_responses_output(json::array({fake::responses_web_search_call(),
                                             fake::responses_web_search_call(),
                                             fake::responses_message({"A", "B"}),
                                             {{"type", "reasoning"}, {"summary", json::array()}}}));
    auto r = call({"openai", "gpt-5.4", {}, "q", {}, true});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->answer, "AB");
    ASSERT_TRUE(r->web_search);
    EXPECT_EQ(r->web_search->searches, 2u);
    EXPECT_EQ(r->web_search->result_text(), "performed 2 web searches");

    // Parts other than output_text, and texts that are not strings, are skipped.
    openai.set_responses_output(
        json::array({{{"type", "message"},
                      {"content",
                       {{{"type", "refusal"}, {"refusal", "no"}},
                        {{"type", "output_text"}, {"text", 5}},
                        {{"type", "output_text"}, {"text", "only this"}}}}}}));
    r = call({"openai", "gpt-5.4", {}, "q", {}, true});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->answer, "only this");
    // The reply holds no search-call items, so there is no report even though search was on.
    EXPECT_FALSE(r->web_search);
}

TEST_F(ServicesChat, OpenAiWebSearchWithoutTextIsAnError) {
    // None of these bodies yields non-empty text: only a search call, an empty text, a non-list
    // output, no output key, or a top-level array. All give the same error, whereas chat
    // completions accepts an empty string as an answer.
    std::vector<json> bodies = {
        {{"output", json::array({fake::responses_web_search_call()})}},
        {{"output", json::array({fake::responses_message({""})})}},
        {{"output", "not a list"}},
        {{"id", "resp"}},
        json::array(),
    };
    for (const auto& body : bodies) {
        openai.server().set_reply(fake::openai_responses_path, Reply::json(body));
        auto r = call({"openai", "gpt-5.4", {}, "q", {}, true});
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error(), "OpenAI returned an empty response") << body;
    }
}

TEST_F(ServicesChat, GroqBrowserSearchReportsExecutedTools) {
    // A report is made only when search was requested and executed_tools is a non-empty list.
    // Every entry counts, including visit, so three tools give a count of 3.
    struct Case {
        bool search;
        std::optional<json> executed;
        std::optional<uint64_t> expected;
    };
    std::vector<Case> cases = {
        {true, json::array({{{"type", "search"}}, {{"type", "search"}}, {{"type", "visit"}}}), 3},
        {true, json::array({{{"type", "search"}}}), 1},
        {true, std::nullopt, std::nullopt},
        {true, json::array(), std::nullopt},
        {true, json("not a list"), std::nullopt},
        {false, json::array({{{"type", "search"}}}), std::nullopt},
    };
    for (const auto& c : cases) {
        groq.server().clear_requests();
        groq.set_executed_tools(c.executed);
        auto r = call({"groq", "openai/gpt-oss-20b", {}, "q", {}, c.search});
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->web_search.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(r->web_search->searches, *c.expected);
        }
        json body = groq.requests_to(fake::groq_chat_path).at(0).json();
        if (c.search) {
            // Groq is sent browser_search as its tool, not the web_search tool used for OpenAI's
            // responses endpoint.
            EXPECT_EQ(body["tools"], json::array({{{"type", "browser_search"}}}));
        } else {
            EXPECT_FALSE(body.contains("tools"));
        }
    }
}

TEST_F(ServicesChat, ChatCompletionsAnswersAndErrors) {
    // Kept so each error text can be checked not to contain the key.
    const std::string secret = *config.openai_api_key;
    // Null or non-string content, an empty choices list or no choices key all give the
    // empty-response error, while empty string content is a valid empty answer. HTTP errors show
    // the status line and the body. A 200 with a non-JSON body is a parse error, and dropped or
    // refused connections are connection errors.
    std::vector<Case> cases = {
        error_is(Reply::json(fake::chat_completion_body(nullptr)),
                 "Chat API returned an empty response"),
        error_is(Reply::json(fake::chat_completion_body(json::array({"x"}))),
                 "Chat API returned an empty response"),
        error_is(Reply::json({{"choices", json::array()}}), "Chat API returned an empty response"),
        error_is(Reply::json({{"id", "x"}}), "Chat API returned an empty response"),
        answers(Reply::json(fake::chat_completion_body("")), ""),
        answers(Reply::json(fake::chat_completion_body("hello")), "hello"),
        error_is(Reply::text(429, "slow down"), "Chat API error 429 Too Many Requests: slow down"),
        error_is(Reply::text(503, ""), "Chat API error 503 Service Unavailable: "),
        error_starts(Reply::text(200, "<html>"), "Chat API response parse error: "),
        error_starts(Reply::drop(), "Chat API connection error: "),
        error_starts(std::nullopt,
                     "Chat API connection error: "),  // last: it moves the base address
    };
    for (const auto& c : cases) {
        if (c.reply)
            openai.server().set_reply(fake::openai_chat_path, *c.reply);
        else
            endpoints.openai_base = fake::closed_port_url();
        auto r = call({"openai", "gpt-5.4", {}, "q", {}, false});
        check(c, r);
        if (!r) {
            EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
        }
    }
}

TEST_F(ServicesChat, ResponsesErrorsKeepTheirOwnWording) {
    // The responses path starts its errors with OpenAI where chat completions uses Chat API; the
    // rest of each message has the same shape.
    openai.server().set_reply(fake::openai_responses_path, Reply::text(401, "bad key"));
    auto r = call({"openai", "gpt-5.4", {}, "q", {}, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "OpenAI error 401 Unauthorized: bad key");

    openai.server().set_reply(fake::openai_responses_path, Reply::text(200, "{"));
    r = call({"openai", "gpt-5.4", {}, "q", {}, true});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("OpenAI response parse error: ")) << r.error();

    endpoints.openai_base = fake::closed_port_url();
    r = call({"openai", "gpt-5.4", {}, "q", {}, true});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("OpenAI connection error: ")) << r.error();
    EXPECT_EQ(r.error().find(*config.openai_api_key), std::string::npos);
}

TEST_F(ServicesChat, OllamaAnswersAndErrors) {
    // These follow chat completions, except that a reply with no message, no content or null
    // content is an empty answer rather than an error.
    std::vector<Case> cases = {
        error_is(Reply::text(404, "model \"x\" not found"),
                 "Ollama error 404 Not Found: model \"x\" not found"),
        error_starts(Reply::text(200, "nope"), "Ollama response parse error: "),
        error_starts(Reply::drop(), "Ollama connection error: "),
        answers(Reply::json({{"message", {{"role", "assistant"}}}}), ""),
        answers(Reply::json({{"message", {{"content", nullptr}}}}), ""),
        answers(Reply::json({{"done", true}}), ""),
        answers(Reply::json({{"message", {{"content", "hi"}}}}), "hi"),
        error_starts(std::nullopt, "Ollama connection error: "),  // last: it moves the base address
    };
    for (const auto& c : cases) {
        if (c.reply)
            ollama.server().set_reply("/api/chat", *c.reply);
        else
            endpoints.ollama_base = fake::closed_port_url();
        check(c, call({"ollama", "llama3.2", {}, "q", {}, false}));
    }
}

}  // namespace
}  // namespace ekke::services
