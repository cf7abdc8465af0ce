/*
 * Tests the MCP search tools against a fixed four-node graph, with a fake Ollama server that maps
 * each query text to a known embedding. The fixture builds the service, seeds the graph in memory,
 * registers the embeddings and initializes the MCP client before each test. Node 1 carries a file
 * reference into a real three-line source file, so results can show that reference as fresh, STALE
 * or MISSING. The tests check the answer texts, the fall-through of model-server errors into those
 * texts, and the arguments and results kept in the MCP log.
 */
#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "knowledge/search.hpp"
#include "mcp/tools_search.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::McpClient;
using test::TestService;

// Fills only id, embedding, text and topics; every other field keeps its default.
vectordb::Node make_node(uint64_t id, std::vector<float> embed, std::string context,
                         std::vector<std::string> topics) {
    vectordb::Node n;
    n.id = id;
    n.embed = std::move(embed);
    n.context = std::move(context);
    n.topics = std::move(topics);
    return n;
}

// Four nodes with three-dimensional embeddings, so that every score is known:
// against the query "alpha" = (1,0,0) node 1 scores 1.00, node 2 0.60, node 3 0.20,
// node 4 0.10. Nodes 1 and 2 are one chained text; 1 is linked to 3 and 4.
class McpSearchTools : public ::testing::Test {
  protected:
    // Members are initialized in declaration order, so ollama_ exists when svc_'s config lambda
    // reads its URL, and svc_ has a port before mcp_ is built from it. The empty prepare step
    // leaves no active project, yet the graph can still be seeded directly.
    McpSearchTools()
        : svc_({}, [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama_.base_url(); }),
          mcp_(svc_.port()) {
        source_ = svc_.root() / "src/lexer.rs";
        test::write_text(source_, "fn lex() {\n    scan();\n}\n");
        auto refs = vectordb::build_refs({{source_.string(), 1, 2}});
        auto n1 = make_node(1, {1, 0, 0}, "alpha chunk one", {"knowledge"});
        n1.next = 2;
        n1.linked = {3, 4};
        n1.file_refs = refs->refs;
        auto n2 = make_node(2, {0.6f, 0.8f, 0}, "alpha \"chunk\" two", {"knowledge"});
        n2.prev = 1;
        auto n3 = make_node(3, {0.2f, 1, 0}, "[INFERENCE: why]\nbecause", {"inference"});
        auto n4 = make_node(4, {0.1f, 0, 1}, "[PLAN: Refactor]\nsteps", {"plan"});
        {
            // The write handle is released at the closing brace, before the client starts calling
            // tools.
            auto graph = svc_.graph().write();
            for (auto& n : {n1, n2, n3, n4}) graph->put(n.id, n);
        }
        // The fake answers these exact texts with these vectors, which fixes every score in the
        // tests.
        ollama_.set_embedding("alpha", {1, 0, 0});
        ollama_.set_embedding("beta", {0, 0, 1});
        mcp_.initialize();
    }

    // The label goes between "source" and the colon; for example, " STALE" gives "[source STALE:
    // <path>:1-2]".
    std::string source_ref(const std::string& label = "") const {
        return "[source" + label + ": " + source_.string() + ":1-2]";
    }

    fake::FakeOllama ollama_;
    TestService svc_;
    McpClient mcp_;
    fs::path source_;
};

TEST_F(McpSearchTools, SearchContextAndLocate) {
    const std::string n1 = "[1|1.00]\nalpha chunk one\n" + source_ref();
    EXPECT_EQ(mcp_.call_text("search_context", {{"query", "alpha"}}),
              n1 + "\n\n[2|0.60]\nalpha \"chunk\" two\n\n[3|0.20]\n[INFERENCE: why]\nbecause")
        << "three blocks by default";
    // max_chars trims the node text to "alpha", but the source reference after it is kept whole.
    EXPECT_EQ(mcp_.call_text("search_context", {{"query", "alpha"}, {"k", 1}, {"max_chars", 5}}),
              "[1|1.00]\nalpha\n" + source_ref());
    // A null k falls back to the default of three, max_chars 0 leaves every text empty, and the
    // unknown "extra" argument is ignored.
    EXPECT_EQ(mcp_.call_text("search_context",
                             {{"query", "alpha"}, {"k", nullptr}, {"max_chars", 0}, {"extra", 1}}),
              "[1|1.00]\n\n" + source_ref() + "\n\n[2|0.60]\n\n\n[3|0.20]\n");

    // locate shows node 1 by its source reference instead of its text, and quotes the others,
    // turning their inner double quotes into single quotes.
    EXPECT_EQ(mcp_.call_text("locate", {{"query", "alpha"}}),
              "[1]\n" + source_ref() +
                  "\n[2] \"alpha 'chunk' two\"\n[3] \"[INFERENCE: why]\nbecause\"\n[4] \"[PLAN: "
                  "Refactor]\nsteps\"");
    EXPECT_EQ(mcp_.call_text("locate", {{"query", "alpha"}, {"k", 1}}), "[1]\n" + source_ref());

    // The referenced line changes: STALE; the file goes away: MISSING.
    test::write_text(source_, "fn lex_all() {\n    scan();\n}\n");
    EXPECT_EQ(mcp_.call_text("locate", {{"query", "alpha"}, {"k", 1}}),
              "[1]\n" + source_ref(" STALE"));
    // The referenced lines are restored and only a line after them is added, so the reference is
    // fresh again.
    test::write_text(source_, "fn lex() {\n    scan();\n}\n// trailing edit outside the range\n");
    EXPECT_EQ(mcp_.call_text("locate", {{"query", "alpha"}, {"k", 1}}), "[1]\n" + source_ref());
    fs::remove(source_);
    EXPECT_EQ(mcp_.call_text("search_context", {{"query", "alpha"}, {"k", 1}}),
              "[1|1.00]\nalpha chunk one\n" + source_ref(" MISSING"));

    // The log keeps every optional parameter, null when omitted; locate has no max_chars.
    auto log = svc_.state().mcp_log.since(std::nullopt);
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0].tool_name, "search_context");
    EXPECT_EQ(log[0].args.dump(), R"({"k":null,"max_chars":null,"query":"alpha"})");
    EXPECT_EQ(log[1].args.dump(), R"({"k":1,"max_chars":5,"query":"alpha"})");
    EXPECT_EQ(log[3].args.dump(), R"({"k":null,"query":"alpha"})");
    EXPECT_EQ(log[7].result, "[1|1.00]\nalpha chunk one\n" + source_ref(" MISSING"));
}

// Every text has three terms, so BM25 adds up the idfs of the query terms a text holds:
// "chunk" (in 2 of 4) ln(1 + 2.5 / 2.5) = 0.693, "two" (in 1) ln(1 + 3.5 / 1.5) = 1.204.
// Node 2 scores 1.897, node 1 0.693: 0.693 / 1.897 = 0.37 of the best.
TEST_F(McpSearchTools, SearchKeywordsRanksByWordsWithoutTheEmbedder) {
    const std::string two = "[2|1.00]\nalpha \"chunk\" two";
    const std::string one = "[1|0.37]\nalpha chunk one\n" + source_ref();
    // Counting requests before and after shows that keyword search never calls the embedder.
    const size_t asked = ollama_.requests().size();
    EXPECT_EQ(mcp_.call_text("search_keywords", {{"query", "chunk two"}}), two + "\n\n" + one);
    EXPECT_EQ(
        mcp_.call_text("search_keywords", {{"query", "Refactor"}, {"k", 1}, {"max_chars", 6}}),
        "[4|1.00]\n[PLAN:");
    // "lexer" appears only in the referenced file's path, not in any node text, so nothing
    // matches.
    EXPECT_EQ(mcp_.call_text("search_keywords", {{"query", "lexer"}}), "No results found.");
    EXPECT_EQ(ollama_.requests().size(), asked) << "no embedding was asked for";

    // With the embedding service down and every model-call slot taken, the semantic search
    // fails and the keyword search answers the same.
    svc_.state().store->set_embedder(services::Embedder::ollama_default({fake::closed_port_url()}));
    EXPECT_TRUE(mcp_.call_text("search_context", {{"query", "alpha"}}).starts_with("Error"));
    std::vector<Slots::Slot> held;
    // Tries far more times than there are slots, keeping each slot it gets, until none is left.
    for (int i = 0; i < 1000; ++i)
        if (auto slot = svc_.state().model_calls->try_acquire()) held.push_back(std::move(slot));
    ASSERT_EQ(svc_.state().model_calls->in_use(), svc_.state().model_calls->limit());
    // Keyword search needs no model-call slot, so its answer is unchanged.
    EXPECT_EQ(mcp_.call_text("search_keywords", {{"query", "chunk two"}}), two + "\n\n" + one);

    auto log = svc_.state().mcp_log.since(std::nullopt);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].tool_name, "search_keywords");
    EXPECT_EQ(log[0].args.dump(), R"({"k":null,"max_chars":null,"query":"chunk two"})");
    EXPECT_EQ(log[1].args.dump(), R"({"k":1,"max_chars":6,"query":"Refactor"})");
    EXPECT_EQ(log[4].result, two + "\n\n" + one);
}

TEST_F(McpSearchTools, SpreadSearchRolesThresholdAndSpread) {
    // Each block names its role: the seed is node 1, next is its chained successor 2, and linked
    // are its links 3 and 4.
    const std::string seed = "[1|seed|1.00]\nalpha chunk one\n" + source_ref();
    const std::string next = "[2|next|0.60]\nalpha \"chunk\" two";
    const std::string inference = "[3|linked|0.20]\n[INFERENCE: why]\nbecause";
    const std::string plan = "[4|linked|0.10]\n[PLAN: Refactor]\nsteps";
    EXPECT_EQ(mcp_.call_text("spread_search_context", {{"query", "alpha"}}),
              seed + "\n\n" + next + "\n\n" + inference + "\n\n" + plan);
    // A null threshold keeps the default, and spread_n 1 keeps only the first linked node.
    EXPECT_EQ(mcp_.call_text("spread_search_context",
                             {{"query", "alpha"}, {"threshold", nullptr}, {"spread_n", 1}}),
              seed + "\n\n" + next + "\n\n" + inference);
    // Below the default 0.65 node 2 becomes a second seed.
    EXPECT_EQ(mcp_.call_text("spread_search_context",
                             {{"query", "alpha"}, {"threshold", 0.5}, {"spread_n", 0}}),
              seed + "\n\n[2|seed|0.60]\nalpha \"chunk\" two");
    // k and max_chars only limit the seeds and the text length; the spread still adds nodes 2 to
    // 4, each trimmed to three characters.
    EXPECT_EQ(
        mcp_.call_text("spread_search_context", {{"query", "alpha"}, {"k", 1}, {"max_chars", 3}}),
        "[1|seed|1.00]\nalp\n" + source_ref() +
            "\n\n[2|next|0.60]\nalp\n\n[3|linked|0.20]\n[IN\n\n[4|linked|0.10]\n[PL");
    // No score can reach 1.5, so no seed is found.
    EXPECT_EQ(mcp_.call_text("spread_search_context", {{"query", "alpha"}, {"threshold", 1.5}}),
              "No results found above the similarity threshold.");

    auto log = svc_.state().mcp_log.since(std::nullopt);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].args.dump(),
              R"({"k":null,"max_chars":null,"query":"alpha","spread_n":null,"threshold":null})");
    EXPECT_EQ(log[2].args.dump(),
              R"({"k":null,"max_chars":null,"query":"alpha","spread_n":0,"threshold":0.5})");
    // 0.7 comes back as 0.699999988079071, its value as a 32-bit float widened to double. since(4)
    // returns the entries after id 4, which is this sixth call.
    mcp_.call_text("spread_search_context", {{"query", "alpha"}, {"threshold", 0.7}});
    EXPECT_EQ(svc_.state().mcp_log.since(4).at(0).args["threshold"].dump(), "0.699999988079071");
}

TEST_F(McpSearchTools, InferenceAndPlanSearchesKeepToTheirKind) {
    // Node 3 scores 0 against "beta" but is still the only inference, so it is returned.
    EXPECT_EQ(mcp_.call_text("search_inferences", {{"query", "beta"}}),
              "[3|0.00]\n[INFERENCE: why]\nbecause")
        << "no threshold: an unrelated inference is still returned";
    EXPECT_EQ(mcp_.call_text("search_plans", {{"query", "beta"}, {"max_chars", 7}}),
              "[4|1.00]\n[PLAN: ");
    // k 0 asks for no results, which gives the same text as finding none.
    EXPECT_EQ(mcp_.call_text("search_plans", {{"query", "alpha"}, {"k", 0}}),
              "No past plans found for this topic.");
    // With node 3 erased no inference is left.
    svc_.graph().write()->erase(3);
    EXPECT_EQ(mcp_.call_text("search_inferences", {{"query", "alpha"}}),
              "No past inferences found for this topic.");
}

TEST_F(McpSearchTools, HydeSearchesWithTheGeneratedDocument) {
    // The generated document, not the query, is embedded; it maps to the same vector as "alpha",
    // so the hits are those of "alpha".
    ollama_.set_generated_text("a document about alpha");
    ollama_.set_embedding("a document about alpha", {1, 0, 0});
    EXPECT_EQ(mcp_.call_text("search_knowledge",
                             {{"query", "wo ist alpha?"}, {"model", "llama3.2"}, {"k", 2}}),
              "[1|1.00]\nalpha chunk one\n" + source_ref() + "\n\n[2|0.60]\nalpha \"chunk\" two");
    auto generate = ollama_.requests_to("/api/generate");
    ASSERT_EQ(generate.size(), 1u);
    EXPECT_EQ(generate[0].json()["model"], "llama3.2");
    EXPECT_EQ(
        generate[0].json()["prompt"],
        "Write a concise technical document in English (2–4 sentences) that directly answers or "
        "describes the "
        "following task or question. Use specific technical terms and concepts.\n\nQuery: wo ist "
        "alpha?\n\nDocument:");
    // The prompt sent is the one knowledge::hyde_prompt builds for the query.
    EXPECT_EQ(generate[0].json()["prompt"], knowledge::hyde_prompt("wo ist alpha?"));

    svc_.graph().write()->clear();
    // With an empty graph the answer still names the document that was generated.
    EXPECT_EQ(mcp_.call_text("search_knowledge", {{"query", "q"}, {"model", "llama3.2"}}),
              "No results found. Hypothetical document used: a document about alpha");
    auto log = svc_.state().mcp_log.since(std::nullopt);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].args.dump(), R"({"k":2,"model":"llama3.2","query":"wo ist alpha?"})");
}

TEST_F(McpSearchTools, AModelThatIsNotPulledIsNamedInTheText) {
    // Every embedding request now fails as if the model had not been pulled, and the tool answer
    // carries the server's text unchanged.
    ollama_.server().set_reply("/api/embeddings",
                               fake::FakeOllama::model_not_pulled("mxbai-embed-large:latest"));
    const std::string ollama_says =
        fake::FakeOllama::model_not_pulled_text("mxbai-embed-large:latest");
    EXPECT_EQ(mcp_.call_text("search_context", {{"query", "alpha"}}),
              "Error generating embedding: " + ollama_says);
    // Writes need an active project before they reach the embedder.
    auto made = test::http_request(svc_.port(), "POST", "/api/projects", R"({"name":"p"})",
                                   {{"Content-Type", "application/json"}});
    ASSERT_EQ(made.status, 201u) << made.body;
    ASSERT_EQ(test::http_request(
                  svc_.port(), "POST",
                  "/api/projects/" + json::parse(made.body)["id"].get<std::string>() + "/switch")
                  .status,
              200u);
    EXPECT_EQ(mcp_.call_text("add_knowledge", {{"text", "new"}}),
              "Error embedding chunk: " + ollama_says);
    ollama_.server().clear_reply("/api/embeddings");

    // The generation error keeps the HTTP status and the body from the server.
    ollama_.server().set_reply("/api/generate", fake::FakeOllama::model_not_pulled("llama3.2"));
    EXPECT_EQ(
        mcp_.call_text("search_knowledge", {{"query", "alpha"}, {"model", "llama3.2"}}),
        R"(HyDE generation failed: Ollama error 404 Not Found: {"error":"model \"llama3.2\" not found, try pulling it first"})");
}

TEST_F(McpSearchTools, ServiceFailuresAreAnsweredInTheText) {
    // A direct embedder on the same fake server gives the exact error text the tools must pass on.
    auto direct = services::Embedder::ollama_default({ollama_.base_url()});

    ollama_.server().set_reply("/api/embeddings",
                               fake::Reply::json({{"error", "embedding model crashed"}}, 500));
    const std::string embed_error = direct.embed("alpha").error();
    EXPECT_FALSE(embed_error.empty());
    // These five tools share one error prefix; search_knowledge has its own.
    for (const char* tool :
         {"search_context", "spread_search_context", "locate", "search_inferences", "search_plans"})
        EXPECT_EQ(mcp_.call_text(tool, {{"query", "alpha"}}),
                  "Error generating embedding: " + embed_error)
            << tool;
    EXPECT_EQ(mcp_.call_text("search_knowledge", {{"query", "alpha"}, {"model", "llama3.2"}}),
              "Embedding failed: " + embed_error);
    ollama_.server().clear_reply("/api/embeddings");

    ollama_.server().set_reply("/api/generate",
                               fake::Reply::json({{"error", "model 'nope' not found"}}, 404));
    const std::string generate_error = direct.generate("p", "nope").error();
    EXPECT_EQ(mcp_.call_text("search_knowledge", {{"query", "alpha"}, {"model", "nope"}}),
              "HyDE generation failed: " + generate_error);

    // OpenAI cannot generate; nothing goes out.
    svc_.state().store->set_embedder(services::Embedder::for_provider(
        "openai", "sk-test", std::nullopt, {.openai_base = fake::closed_port_url()}));
    size_t before = ollama_.requests().size();
    EXPECT_EQ(mcp_.call_text("search_knowledge", {{"query", "alpha"}, {"model", "llama3.2"}}),
              "HyDE generation failed: HyDE generation not available with OpenAI provider");
    EXPECT_EQ(ollama_.requests().size(), before);

    auto log = svc_.state().mcp_log.since(std::nullopt);
    // Five failed searches, two failed search_knowledge calls and the OpenAI refusal make eight
    // entries.
    ASSERT_EQ(log.size(), 8u) << "failed calls are logged too";
    EXPECT_EQ(log[7].result,
              "HyDE generation failed: HyDE generation not available with OpenAI provider");
}

}  // namespace
}  // namespace ekke
