/*
 * Tests the embedding services. OllamaClient and OpenAiEmbedder each post a text to their service
 * and return a float vector. Embedder wraps one of them, chosen by provider string, and adds text
 * generation and chat-model listing. The tests run against local fakes or a closed port and check
 * request bodies, headers, returned vectors and exact error texts, including that the tested
 * OpenAI errors do not contain the key.
 */
#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "fake_openai.hpp"
#include "services/embedder.hpp"

namespace ekke::services {
namespace {

using fake::Reply;
using nlohmann::json;

// The Groq base, and the OpenAI base unless one is given, point at a closed port, so any request
// sent there fails.
ServiceEndpoints endpoints_for(const std::string& ollama,
                               const std::string& openai = fake::closed_port_url()) {
    return {ollama, openai, fake::closed_port_url()};
}

// ---- Ollama ----

TEST(ServicesOllama, EmbedSendsModelAndPromptAndReturnsTheVector) {
    fake::FakeOllama ollama;
    // ollama_default takes no model argument; the body check below shows which model it sends.
    auto emb = Embedder::ollama_default(endpoints_for(ollama.base_url()));
    auto v = emb.embed("graph memory for agents");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, fake::text_embedding("graph memory for agents"));

    auto reqs = ollama.requests_to("/api/embeddings");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json(),
              json({{"model", "mxbai-embed-large:latest"}, {"prompt", "graph memory for agents"}}));
    // No authorization header reaches Ollama.
    EXPECT_FALSE(reqs[0].header("authorization"));
}

TEST(ServicesOllama, EmptyEmbeddingIsReturnedAsIs) {
    fake::FakeOllama ollama;
    // An empty vector is returned as a success, not turned into an error.
    ollama.set_embedding("x", {});
    auto v = OllamaClient::create(ollama.base_url(), "m").embed("x");
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->empty());
}

TEST(ServicesOllama, FailuresAreTheClientsDescriptions) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: nothing listens
        std::string expected_prefix;
    };
    // Non-success statuses give Ollama error with the status line and the raw body. A success
    // status whose body is not an object holding an embedding list of numbers gives an error
    // decoding response body message with the decoder's reason. Connection failures give the HTTP
    // client's own text, and for a dropped connection only a non-empty text is required.
    std::vector<Case> cases = {
        {"closed port", std::nullopt, "Couldn't connect to server"},
        {"error page", Reply::text(500, "<html>oops</html>", "text/html"),
         "Ollama error 500 Internal Server Error: <html>oops</html>"},
        // A model that is not pulled: Ollama's own words reach the caller.
        {"model not pulled",
         Reply::json({{"error", "model \"x\" not found, try pulling it first"}}, 404),
         R"(Ollama error 404 Not Found: {"error":"model \"x\" not found, try pulling it first"})"},
        {"success status, body without the vector", Reply::json({{"error", "model not found"}}),
         "error decoding response body: missing field `embedding`"},
        {"success status, not JSON", Reply::text(200, "<html>oops</html>", "text/html"),
         "error decoding response body: invalid literal while parsing value at line 1 column 1"},
        {"wrong element type", Reply::json({{"embedding", json::array({0.5, "x"})}}),
         "error decoding response body: invalid type: string \"x\", expected f32"},
        {"not an object", Reply::json(json::array()),
         "error decoding response body: invalid type: sequence, expected struct EmbedResponse"},
        {"dropped connection", Reply::drop(), ""},
    };
    for (const auto& c : cases) {
        fake::FakeOllama ollama;
        if (c.reply) ollama.server().set_reply("/api/embeddings", *c.reply);
        // A case with no reply points the embedder at the closed port instead of the fake.
        std::string base = c.reply ? ollama.base_url() : fake::closed_port_url();
        auto v = Embedder::ollama_default(endpoints_for(base)).embed("t");
        ASSERT_FALSE(v) << c.name;
        EXPECT_FALSE(v.error().empty()) << c.name;
        EXPECT_TRUE(v.error().starts_with(c.expected_prefix)) << c.name << ": " << v.error();
    }
}

TEST(ServicesOllama, GenerateUsesTheCallersModelWithoutStreaming) {
    fake::FakeOllama ollama;
    // generate sends the model passed in, not the embedding model, and turns streaming off.
    ollama.set_generated_text("a hypothetical answer");
    auto emb = Embedder::ollama_default(endpoints_for(ollama.base_url()));
    auto text = emb.generate("write about X", "llama3.2:latest");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "a hypothetical answer");
    auto reqs = ollama.requests_to("/api/generate");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json(),
              json({{"model", "llama3.2:latest"}, {"prompt", "write about X"}, {"stream", false}}));

    // A 404 gives the same Ollama error wording as embed, with the raw JSON body.
    ollama.server().set_reply("/api/generate",
                              Reply::json({{"error", "model 'nope' not found"}}, 404));
    auto err = emb.generate("p", "nope");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), R"(Ollama error 404 Not Found: {"error":"model 'nope' not found"})");
}

TEST(ServicesOllama, ModelListInServerOrderAndEmptyOnFailure) {
    fake::FakeOllama ollama;
    // Listed out of alphabetical order so the check shows the server's order is kept.
    ollama.set_models({"zeta:1b", "alpha:latest"});
    auto emb = Embedder::ollama_default(endpoints_for(ollama.base_url()));
    EXPECT_EQ(emb.get_chat_models(), (std::vector<std::string>{"zeta:1b", "alpha:latest"}));
    EXPECT_EQ(ollama.requests_to("/api/tags").at(0).method, "GET");

    auto direct = OllamaClient::create(ollama.base_url(), "").get_models();
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->size(), 2u);

    // An entry without a name makes get_models fail, and get_chat_models turns that failure, like
    // an unreachable server, into an empty list.
    ollama.server().set_reply("/api/tags", Reply::json({{"models", json::array({{{"size", 1}}})}}));
    EXPECT_FALSE(OllamaClient::create(ollama.base_url(), "").get_models());
    EXPECT_TRUE(emb.get_chat_models().empty());
    EXPECT_TRUE(
        Embedder::ollama_default(endpoints_for(fake::closed_port_url())).get_chat_models().empty());
}

// ---- OpenAI ----

TEST(ServicesOpenAi, RequestBodyDimensionsRuleAndHeader) {
    struct Case {
        std::string model;
        std::string key;
        json expected_body;
        std::string expected_auth;
    };
    // The dimensions field, fixed at 1024, is left out only for the exact name
    // text-embedding-ada-002; a longer name that starts with it still gets the field. An empty key
    // is still sent, as a bare Bearer prefix.
    std::vector<Case> cases = {
        {"text-embedding-ada-002",
         "sk-1",
         {{"model", "text-embedding-ada-002"}, {"input", "hi there"}},
         "Bearer sk-1"},
        {"text-embedding-3-small",
         "sk-2",
         {{"model", "text-embedding-3-small"}, {"input", "hi there"}, {"dimensions", 1024}},
         "Bearer sk-2"},
        {"text-embedding-ada-002-v2",
         "",
         {{"model", "text-embedding-ada-002-v2"}, {"input", "hi there"}, {"dimensions", 1024}},
         "Bearer "},
    };
    for (const auto& c : cases) {
        fake::FakeOpenAi openai;
        auto emb = Embedder::for_provider(
            "openai", c.key, c.model, endpoints_for(fake::closed_port_url(), openai.base_url()));
        auto v = emb.embed("hi there");
        ASSERT_TRUE(v) << v.error();
        // The fake answers with 1024 values when dimensions are requested, and with its default
        // size otherwise.
        size_t dims = c.expected_body.contains("dimensions") ? 1024 : fake::default_embedding_dims;
        EXPECT_EQ(*v, fake::text_embedding("hi there", dims)) << c.model;
        auto reqs = openai.requests_to(fake::openai_embeddings_path);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].json(), c.expected_body) << c.model;
        EXPECT_EQ(reqs[0].header("authorization"), c.expected_auth) << c.model;
    }
}

TEST(ServicesOpenAi, FirstOfSeveralVectorsIsReturned) {
    fake::FakeOpenAi openai;
    // Two vectors come back, and only the first is used.
    openai.server().set_reply(
        fake::openai_embeddings_path,
        Reply::json({{"data", json::array({{{"embedding", {1.5, 2}}}, {{"embedding", {3}}}})}}));
    auto v = OpenAiEmbedder::create("k", "text-embedding-3-small", openai.base_url()).embed("x");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, (std::vector<float>{1.5f, 2.0f}));
}

TEST(ServicesOpenAi, ErrorTextsNeverHoldTheKey) {
    const std::string key = "sk-very-secret-key";
    struct Case {
        std::optional<Reply> reply;  // none: nothing listens
        std::string expected;        // exact, or a prefix ending in ": "
        bool exact;
    };
    // Status errors show the status line and the body, with an invalid byte replaced rather than
    // copied. Empty data has its own message, and a missing or wrongly typed field is a parse
    // error naming it. Refused and dropped connections are request failures.
    std::vector<Case> cases = {
        {Reply::text(401, "x"), "OpenAI embed error 401 Unauthorized: x", true},
        {Reply::text(429, ""), "OpenAI embed error 429 Too Many Requests: ", true},
        {Reply::text(500, "bad \xff byte"),
         "OpenAI embed error 500 Internal Server Error: bad \xEF\xBF\xBD byte", true},
        {Reply::json({{"data", json::array()}}), "OpenAI returned empty embedding data", true},
        {Reply::json({{"object", "list"}}), "OpenAI embed parse error: missing field `data`", true},
        {Reply::json({{"data", json::array({{{"embedding", {1}}}, {{"embedding", "no"}}})}}),
         "OpenAI embed parse error: invalid type: string \"no\", expected a sequence", true},
        {Reply::text(200, "not json"), "OpenAI embed parse error: ", false},
        {std::nullopt, "OpenAI embed request failed: ", false},
        {Reply::drop(), "OpenAI embed request failed: ", false},
    };
    for (const auto& c : cases) {
        fake::FakeOpenAi openai;
        if (c.reply) openai.server().set_reply(fake::openai_embeddings_path, *c.reply);
        std::string base = c.reply ? openai.base_url() : fake::closed_port_url();
        auto v = OpenAiEmbedder::create(key, "text-embedding-3-small", base).embed("t");
        ASSERT_FALSE(v) << c.expected;
        if (c.exact)
            EXPECT_EQ(v.error(), c.expected);
        else
            EXPECT_TRUE(v.error().starts_with(c.expected) && v.error().size() > c.expected.size())
                << v.error();
        // Checked for every case, including the transport failures whose text comes from the HTTP
        // client.
        EXPECT_EQ(v.error().find(key), std::string::npos) << v.error();
    }
}

TEST(ServicesOpenAi, GenerateAndModelListNeedNoNetwork) {
    fake::FakeOpenAi openai;
    auto emb = Embedder::for_provider("openai", "k", std::nullopt,
                                      endpoints_for(fake::closed_port_url(), openai.base_url()));
    // The OpenAI provider answers generate with an error and sends no request.
    auto gen = emb.generate("p", "m");
    ASSERT_FALSE(gen);
    EXPECT_EQ(gen.error(), "HyDE generation not available with OpenAI provider");
    // The chat-model list is fixed in code, so no request is made for it.
    EXPECT_EQ(emb.get_chat_models(), (std::vector<std::string>{"gpt-5.5", "gpt-5.4", "gpt-5.4-mini",
                                                               "gpt-5-nano", "gpt-4.1-nano"}));
    EXPECT_TRUE(openai.requests().empty());
}

TEST(ServicesEmbedder, ProviderChoice) {
    ServiceEndpoints ep{"http://ollama.test", "http://openai.test", "http://groq.test"};
    struct Case {
        std::string provider;
        std::optional<std::string> key, model;
        bool openai;
        std::string expected_model, expected_key;
    };
    // Only the exact string openai selects OpenAI. A missing model defaults to
    // text-embedding-3-small and a missing key to an empty string. Any other provider, including
    // OpenAI in capitals, gets the default Ollama model and ignores the key and model given.
    std::vector<Case> cases = {
        {"openai", "k1", std::nullopt, true, "text-embedding-3-small", "k1"},
        {"openai", std::nullopt, "text-embedding-ada-002", true, "text-embedding-ada-002", ""},
        {"OpenAI", "k1", "m", false, "mxbai-embed-large:latest", ""},
        {"ollama", "k1", "m", false, "mxbai-embed-large:latest", ""},
        {"", std::nullopt, std::nullopt, false, "mxbai-embed-large:latest", ""},
    };
    for (const auto& c : cases) {
        auto emb = Embedder::for_provider(c.provider, c.key, c.model, ep);
        ASSERT_EQ(!emb.is_ollama(), c.openai) << c.provider;
        if (c.openai) {
            // provider is a std::variant, so std::get also confirms which alternative was chosen.
            const auto& o = std::get<OpenAiEmbedder>(emb.provider);
            EXPECT_EQ(o.model, c.expected_model);
            EXPECT_EQ(o.api_key, c.expected_key);
            EXPECT_EQ(o.base_url, "http://openai.test");
        } else {
            const auto& o = std::get<OllamaClient>(emb.provider);
            EXPECT_EQ(o.model, c.expected_model);
            EXPECT_EQ(o.base_url, "http://ollama.test");
        }
    }
}

}  // namespace
}  // namespace ekke::services
