/*
 * Drives the MCP write tools (add_knowledge, save_inference, save_plan, refresh_source) over a
 * real client connection and checks three things: the text each call answers, the graph both in
 * memory and on disk, and the MCP call log. The McpWriteTools fixture starts a service wired to a
 * fake Ollama. It writes a small Rust source file so references have something to hash. Each test
 * then reads results back through the fixture's helpers. The helpers read the live graph, reload
 * the saved vectordb.bin, or read the log, which records failed and refused calls as well as
 * successful ones.
 */
#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::McpClient;
using test::TestService;

// Appended to a write reply when no files[] were given, as on the add_knowledge and save_plan
// calls below that pass none.
const std::string kNote =
    "\nNote: no source refs attached — pass files[] (absolute path + line range) when this "
    "concerns specific code.";
// Appended when a reference covers a whole file. At the later call both references lack a line
// range, so the tip follows the warning.
const std::string kTip = "\nTip: pass line_start/line_end so recalls read only the relevant lines.";

// A service on a fake Ollama with one active project "p1" whose directory exists,
// and chunk settings small enough to cut short texts.
class McpWriteTools : public ::testing::Test {
  protected:
    // Building the service needs the fake Ollama's URL, so ollama_ must be constructed before
    // svc_. The member declaration order below guarantees this.
    McpWriteTools()
        : svc_(test::one_active_project,
               [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama_.base_url(); }),
          mcp_(svc_.port()) {
        // The 10 here matches the 10-byte chunks the chunking test expects. It must be set before
        // any add_knowledge call.
        EXPECT_TRUE(svc_.state().store->set_chunk_config({10, 0, 5}).has_value());
        // Relative to the service root, so every path the tests pass is absolute, which the tools
        // require.
        source_ = svc_.root() / "src/parser.rs";
        test::write_text(source_, "fn parse() {\n    expr();\n}\n");
        // Runs the MCP handshake once per fixture, before any tool call a test makes.
        mcp_.initialize();
    }

    // Path of the persisted graph for p1. It may not exist until the first successful save.
    fs::path db_file() const { return svc_.root() / "projects/p1/vectordb.bin"; }
    // Reloads from disk, so assertions show what was persisted rather than what is only in memory.
    // value() throws if the load fails.
    vectordb::Graph on_disk() const { return vectordb::Graph::load_db(db_file()).value(); }
    vectordb::Node node(uint64_t id) { return svc_.state().graph->read()->node(id); }
    size_t node_count() { return svc_.state().graph->read()->size(); }
    // A nullopt cursor returns every log entry from the start.
    std::vector<mcp::McpLogEntry> log() { return svc_.state().mcp_log.since(std::nullopt); }

    fake::FakeOllama ollama_;
    TestService svc_;
    McpClient mcp_;
    fs::path source_;
};

TEST_F(McpWriteTools, AddKnowledgeChainsChunksAndPersists) {
    // Traced: the three chunks are "alpha one ", "beta two g" and "amma three". Chunks break
    // mid-word.
    const std::string text = "alpha one beta two gamma three";  // 30 bytes: three chunks of 10
    EXPECT_EQ(mcp_.call_text("add_knowledge",
                             {{"text", text}, {"topics", {" parser ", "knowledge", ""}}}),
              "Added 3 chunk(s). IDs: 1, 2, 3" + kNote);
    // The first chunk has no prev and the last has no next, forming a doubly linked chain 1 to 2
    // to 3.
    vectordb::Graph disk = on_disk();
    ASSERT_EQ(disk.size(), 3u);
    EXPECT_EQ(disk.at(1).context, "alpha one ");
    EXPECT_EQ(disk.at(3).context, "amma three");
    EXPECT_EQ(disk.at(1).prev, std::nullopt);
    EXPECT_EQ(disk.at(1).next, 2u);
    EXPECT_EQ(disk.at(2).prev, 1u);
    EXPECT_EQ(disk.at(2).next, 3u);
    EXPECT_EQ(disk.at(3).prev, 2u);
    EXPECT_EQ(disk.at(3).next, std::nullopt);
    // Topics are trimmed, the empty one is dropped, and the rest are sorted: {" parser ",
    // "knowledge", ""} becomes {"knowledge", "parser"}.
    EXPECT_EQ(disk.at(2).topics, (std::vector<std::string>{"knowledge", "parser"}));
    // Each chunk is embedded from its own text, not from the whole input.
    EXPECT_EQ(disk.node(2).embed, fake::text_embedding("beta two g"));

    // A second text is not chained to the first; its references are shared by its chunks.
    EXPECT_EQ(
        mcp_.call_text("add_knowledge", {{"text", "short"}, {"files", source_.string() + ":1-2"}}),
        "Added 1 chunk(s). IDs: 4, source refs: 1");
    // Node 4 does not link back to node 3, and node 3 gains no next: separate calls make separate
    // chains.
    EXPECT_EQ(node(4).prev, std::nullopt);
    EXPECT_EQ(node(3).next, std::nullopt);
    ASSERT_EQ(node(4).file_refs.size(), 1u);
    EXPECT_EQ(node(4).file_refs[0].line_start, 1u);

    const std::string gone = (svc_.root() / "nowhere.rs").string();
    // Calls build_refs directly to get the exact warning text for a missing file. That way the
    // expectation does not copy the message by hand.
    auto warning = vectordb::build_refs({{gone, std::nullopt, std::nullopt}})->warnings.at(0);
    EXPECT_EQ(mcp_.call_text("add_knowledge",
                             {{"text", "tiny"}, {"files", {{{"path", gone}}, source_.string()}}}),
              "Added 1 chunk(s). IDs: 5, source refs: 2\nWarning: " + warning + kTip);
    EXPECT_EQ(on_disk().size(), 5u);

    auto entries = log();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].tool_name, "add_knowledge");
    // The log keeps the arguments as sent, untrimmed topics included, with an absent files
    // recorded as null.
    EXPECT_EQ(
        entries[0].args,
        (json{{"files", nullptr}, {"text", text}, {"topics", {" parser ", "knowledge", ""}}}));
    // The "path:1-2" string form is logged expanded into path, line_start and line_end.
    EXPECT_EQ(entries[1].args["files"],
              (json::array({{{"path", source_.string()}, {"line_start", 1}, {"line_end", 2}}})))
        << "a path spec is recorded in object form";
    EXPECT_EQ(entries[2].result,
              "Added 1 chunk(s). IDs: 5, source refs: 2\nWarning: " + warning + kTip);
}

TEST_F(McpWriteTools, AddKnowledgeStoresNothingWhenAnyChunkFailsToEmbed) {
    // The queued replies make the first embedding succeed and the second fail with a 500.
    ollama_.server().push_reply_once(
        "/api/embeddings", fake::Reply::json({{"embedding", fake::text_embedding("alpha one ")}}));
    ollama_.server().push_reply_once("/api/embeddings",
                                     fake::Reply::json({{"error", "model unloaded"}}, 500));
    const std::string answer =
        mcp_.call_text("add_knowledge", {{"text", "alpha one beta two gamma three"}});
    // Two requests mean the third chunk is never sent once the second fails.
    EXPECT_EQ(ollama_.requests_to("/api/embeddings").size(), 2u) << "stops at the first failure";
    ollama_.server().push_reply_once("/api/embeddings",
                                     fake::Reply::json({{"error", "model unloaded"}}, 500));
    // Queues the same 500 and embeds directly to get the exact error text the tool should embed in
    // its answer.
    auto direct = services::Embedder::ollama_default({ollama_.base_url()}).embed("x");
    ASSERT_FALSE(direct);
    EXPECT_EQ(answer, "Error embedding chunk: " + direct.error());
    // Even the successfully embedded first chunk is not stored, and nothing is written to disk.
    EXPECT_EQ(node_count(), 0u);
    EXPECT_FALSE(fs::exists(db_file()));

    // Relative paths are rejected before anything is embedded or stored.
    EXPECT_EQ(mcp_.call_text("add_knowledge", {{"text", "x"}, {"files", "relative/a.rs:1-2"}}),
              "Error: file paths must be absolute, got: relative/a.rs");
    EXPECT_EQ(node_count(), 0u);
    // Both the failed embedding call and the rejected path are logged.
    EXPECT_EQ(log().size(), 2u);
}

TEST_F(McpWriteTools, SaveInferenceAndPlan) {
    EXPECT_EQ(mcp_.call_text("save_inference",
                             {{"topic", "Why does parse loop?"},
                              {"content", "Because expr recurses."},
                              {"files", {{{"path", source_.string()}, {"line_start", 2}}}}}),
              "Inference saved (id:1), source refs: 1");
    vectordb::Node inference = on_disk().node(1);
    // The topic becomes a bracketed header and the content follows on the next line.
    EXPECT_EQ(inference.context, "[INFERENCE: Why does parse loop?]\nBecause expr recurses.");
    // The embedding comes from the topic alone, not from the stored context with its content.
    EXPECT_EQ(inference.embed, fake::text_embedding("Why does parse loop?"))
        << "embedded from the topic alone";
    // Only the "inference" topic is set, whatever topics the caller might pass.
    EXPECT_EQ(inference.topics, std::vector<std::string>{"inference"});
    EXPECT_EQ(inference.file_refs.at(0).line_end, 2u);

    EXPECT_EQ(mcp_.call_text("save_plan", {{"title", "Refactor parser"},
                                           {"content", "1. split"},
                                           {"topics", {"plan", "x"}}}),
              "Plan saved (id:2)" + kNote);
    vectordb::Node plan = node(2);
    EXPECT_EQ(plan.context, "[PLAN: Refactor parser]\n1. split");
    EXPECT_EQ(plan.embed, fake::text_embedding("Refactor parser"));
    EXPECT_EQ(plan.topics, (std::vector<std::string>{"plan", "x"}));
    // The plan embeds closest to the inference (id 1) and is linked to it on save.
    EXPECT_EQ(plan.linked, std::vector<uint64_t>{1}) << "linked to its nearest node";
    // The query embeds identically to the plan title, so the score is 1.00. max_chars 23 is
    // exactly the length of "[PLAN: Refactor parser]", cutting the body off.
    EXPECT_EQ(mcp_.call_text("search_plans", {{"query", "Refactor parser"}, {"max_chars", 23}}),
              "[2|1.00]\n[PLAN: Refactor parser]");

    EXPECT_EQ(mcp_.call_text("save_plan", {{"title", "t"}, {"content", ""}, {"files", {"rel.rs"}}}),
              "Error: file paths must be absolute, got: rel.rs");
    // set_reply, unlike the queued replies, makes every later embedding answer 503.
    ollama_.server().set_reply("/api/embeddings", fake::Reply::text(503, "busy"));
    auto failed = services::Embedder::ollama_default({ollama_.base_url()}).embed("t");
    ASSERT_FALSE(failed);
    EXPECT_EQ(mcp_.call_text("save_inference", {{"topic", "t"}, {"content", "c"}}),
              "Error generating embedding: " + failed.error());
    // Neither the rejected plan nor the failed inference added a node.
    EXPECT_EQ(node_count(), 2u);

    auto entries = log();
    // The five entries are save_inference, save_plan, search_plans, the rejected save_plan and the
    // failed save_inference, so reads are logged too.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].args, (json{{"content", "1. split"},
                                     {"files", nullptr},
                                     {"title", "Refactor parser"},
                                     {"topics", {"plan", "x"}}}));
    // Omitted optional arguments are logged as null.
    EXPECT_EQ(entries[4].args,
              (json{{"content", "c"}, {"files", nullptr}, {"topic", "t"}, {"topics", nullptr}}));
}

TEST_F(McpWriteTools, RefreshSourceRehashesOrReplacesReferences) {
    mcp_.call_text("add_knowledge", {{"text", "parse"}, {"files", source_.string() + ":1-2"}});
    mcp_.call_text("add_knowledge", {{"text", "plain"}});
    const std::string ref = "[source: " + source_.string() + ":1-2]";

    test::write_text(source_, "fn parse_all() {\n    expr();\n}\n");
    EXPECT_EQ(mcp_.call_text("locate", {{"query", "parse"}, {"k", 1}}),
              "[1]\n[source STALE: " + source_.string() + ":1-2]");
    // Without files, refresh_source rehashes the existing references from the current file
    // contents.
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 1}}),
              "Node 1 refreshed, source refs: 1");
    EXPECT_EQ(mcp_.call_text("locate", {{"query", "parse"}, {"k", 1}}), "[1]\n" + ref);
    // The rehash is persisted, not just applied in memory.
    EXPECT_EQ(on_disk().at(1).file_refs, node(1).file_refs);

    // Given files replace the references; no hints follow a refresh.
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 1}, {"files", source_.string()}}),
              "Node 1 refreshed, source refs: 1");
    // A bare path replaces the reference with a whole-file one without a line range, and no tip is
    // added.
    EXPECT_EQ(node(1).file_refs.at(0).line_start, std::nullopt);
    // An empty array clears every reference, and the reply then omits the count.
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 1}, {"files", json::array()}}),
              "Node 1 refreshed");
    EXPECT_TRUE(on_disk().at(1).file_refs.empty());

    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 2}}),
              "Node 2 has no source refs to refresh");
    // Unknown nodes are reported whether or not files are given.
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 9}}), "Node 9 not found");
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 9}, {"files", source_.string()}}),
              "Node 9 not found");
    // The path check fails the whole call, so node 2 keeps no reference.
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 2}, {"files", "a.rs"}}),
              "Error: file paths must be absolute, got: a.rs");
    EXPECT_EQ(node(2).file_refs.size(), 0u);

    const std::string gone = (svc_.root() / "gone.rs").string();
    auto warning = vectordb::build_refs({{gone, 3, 4}})->warnings.at(0);
    // A file that does not exist still yields a stored reference, with the build_refs warning
    // appended.
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 2}, {"files", gone + ":3-4"}}),
              "Node 2 refreshed, source refs: 1\nWarning: " + warning);

    auto entries = log();
    // All twelve calls are logged: two adds, two locates and eight refreshes.
    ASSERT_EQ(entries.size(), 12u);
    EXPECT_EQ(entries[3].args, (json{{"files", nullptr}, {"node_id", 1}}));
    // An explicit empty array is logged as an array, not as null, which keeps it distinct from an
    // omitted files.
    EXPECT_EQ(entries[6].args, (json{{"files", json::array()}, {"node_id", 1}}));
}

// A refresh while a referenced file is gone keeps that reference's hash: it stays MISSING
// for the next agent instead of turning into an unchecked reference.
TEST_F(McpWriteTools, RefreshSourceKeepsAMissingFileMissing) {
    const fs::path other = svc_.root() / "src/lexer.rs";
    test::write_text(other, "fn lex() {\n    next();\n}\n");
    const std::string lexer = other.string();
    // The lexer reference comes first, so file_refs.at(0) below is the one whose file gets
    // removed.
    mcp_.call_text("add_knowledge",
                   {{"text", "lexing"}, {"files", {lexer + ":2-3", source_.string() + ":1"}}});
    // value() requires that the reference was hashed when added.
    const std::string stored_hash = node(1).file_refs.at(0).hash.value();
    fs::remove(other);
    const std::string missing =
        "[1]\n[source MISSING: " + lexer + ":2-3]\n[source: " + source_.string() + ":1]";
    ASSERT_EQ(mcp_.call_text("locate", {{"query", "lexing"}, {"k", 1}}), missing);

    // Reads the removed file directly to get the exact error text the warning quotes.
    const std::string why = vectordb::read_text_file(lexer).error();
    const std::string kept = "\nWarning: could not read " + lexer + " (" + why +
                             "); kept the stored hash, still MISSING";
    // The other reference still counts and is refreshed normally; only the unreadable file keeps
    // its old hash.
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 1}}),
              "Node 1 refreshed, source refs: 2" + kept);
    EXPECT_EQ(node(1).file_refs.at(0).hash, stored_hash);
    EXPECT_EQ(on_disk().at(1).file_refs, node(1).file_refs);
    EXPECT_EQ(mcp_.call_text("locate", {{"query", "lexing"}, {"k", 1}}), missing);

    // Given anew with the same path and range: kept too. Another range has no stored hash.
    EXPECT_EQ(mcp_.call_text("refresh_source",
                             {{"node_id", 1},
                              {"files", {{{"path", lexer}, {"line_start", 2}, {"line_end", 3}}}}}),
              "Node 1 refreshed, source refs: 1" + kept);
    EXPECT_EQ(node(1).file_refs.at(0).hash, stored_hash);
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 1}, {"files", lexer + ":2-4"}}),
              "Node 1 refreshed, source refs: 1\nWarning: could not read " + lexer + " (" + why +
                  "); ref stored without hash");
    EXPECT_EQ(node(1).file_refs.at(0).hash, std::nullopt);
}

TEST_F(McpWriteTools, PersistFailuresKeepTheChangeInMemory) {
    mcp_.call_text("add_knowledge", {{"text", "first"}, {"files", source_.string() + ":1"}});
    // Replacing the project directory with a regular file makes every save of vectordb.bin fail.
    fs::remove_all(svc_.root() / "projects/p1");
    test::write_text(svc_.root() / "projects/p1", "a file where the project directory was");
    // Saving an empty graph to the same path gives the exact error text the tools should report.
    auto refused = vectordb::Graph{}.save_db(db_file());
    ASSERT_FALSE(refused);
    const std::string error = refused.error();

    EXPECT_EQ(mcp_.call_text("add_knowledge", {{"text", "second"}}),
              "Added but failed to persist: " + error);
    EXPECT_EQ(mcp_.call_text("save_inference", {{"topic", "t"}, {"content", "c"}}),
              "Saved (id:3) but failed to persist: " + error);
    EXPECT_EQ(mcp_.call_text("save_plan", {{"title", "t"}, {"content", "c"}}),
              "Saved (id:4) but failed to persist: " + error);
    EXPECT_EQ(mcp_.call_text("refresh_source", {{"node_id", 1}}),
              "Refreshed node 1 but failed to persist: " + error);
    // All four changes stay in memory even though none could be saved.
    EXPECT_EQ(node_count(), 4u);
    EXPECT_EQ(node(2).context, "second");
    EXPECT_EQ(log().back().result, "Refreshed node 1 but failed to persist: " + error);
}

TEST(McpWriteToolsWithoutProject, WritesAreRefusedAndLogged) {
    fake::FakeOllama ollama;
    // An empty project setup, so no project is active.
    TestService svc({},
                    [&](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); });
    McpClient mcp(svc.port());
    mcp.initialize();
    // The refusal includes the service's own port in its URL.
    const std::string refusal =
        "no active project: create one (POST /api/projects) or switch to one "
        "(POST /api/projects/{id}/switch), or open http://localhost:" +
        std::to_string(svc.port()) + "/; nothing was saved";
    EXPECT_EQ(mcp.call_text("add_knowledge", {{"text", "kept"}}), refusal);
    EXPECT_EQ(mcp.call_text("save_inference", {{"topic", "t"}, {"content", "c"}}), refusal);
    // Even a refresh that would only clear references is refused.
    EXPECT_EQ(mcp.call_text("refresh_source", {{"node_id", 1}, {"files", json::array()}}), refusal);
    EXPECT_EQ(svc.state().graph->read()->size(), 0u);
    auto log = svc.state().mcp_log.since(std::nullopt);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].tool_name, "add_knowledge");
    EXPECT_EQ(log[0].result, refusal);
    // Only pairing.json exists, so refused writes create no project directory or manifest.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(svc.root() / "projects"))
        entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"pairing.json"});
}

}  // namespace
}  // namespace ekke
