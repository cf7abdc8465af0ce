/*
 * Tests the dashboard's read and helper routes over a graph seeded directly through the service's
 * graph handle, with the fake embedding of each note's text. It covers the node list, with paging,
 * sorting and kind, topic and word filters, and the topic counts. It also covers node detail with
 * reference states and neighbours, the stale list, the neighbourhood graph and the overview
 * counts. The remaining routes are search and preview, which must match the MCP tools' answers,
 * refresh of a note whose file is gone, and the paged activity log. Last come the chat-model
 * lists, the embedder check, and a service started with no project. Every JSON reply read through
 * get() is checked not to contain embeddings.
 */
#include <gtest/gtest.h>

#include "fake_embedding.hpp"
#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;
using vectordb::FileRef;
using vectordb::Node;

// A node with its text's fake embedding; `more` sets links, references or another embedding.
Node note(uint64_t id, std::string context, std::vector<std::string> topics,
          const std::function<void(Node&)>& more = {}) {
    Node n;
    n.id = id;
    // The embedding is computed before context is moved from. Swapping these two lines would embed
    // an empty or unspecified string.
    n.embed = fake::text_embedding(context);
    n.context = std::move(context);
    n.topics = std::move(topics);
    if (more) more(n);
    return n;
}

// One active project whose graph is seeded directly, embedding through a fake Ollama.
struct DashboardTest : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    // with_project false starts a service whose root is left without a project, for the
    // empty-graph test.
    void start(bool with_project) {
        svc = std::make_unique<test::TestService>(
            [with_project](const fs::path& root) {
                if (with_project) test::one_active_project(root);
            },
            [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); });
        port = svc->port();
    }
    void SetUp() override { start(true); }

    void put(Node node) {
        // The write handle g is held until put returns, so the node is inserted directly, without
        // embedding or an API call.
        auto g = svc->graph().write();
        g->put(std::move(node));
    }
    json get(const std::string& target) {
        auto res = http_request(port, "GET", target);
        EXPECT_EQ(res.status, 200u) << target << ": " << res.body;
        // Every reply read through get() must leave out embedding vectors.
        EXPECT_EQ(res.body.find("\"embed\""), std::string::npos) << target << " leaks embeddings";
        return res.json();
    }
    // Three references to one file: unchanged, edited since, and a file that is gone.
    std::vector<FileRef> three_refs() {
        fs::path src = svc->root() / "src.txt";
        test::write_text(src, "one\ntwo\nthree\n");
        std::string path = src.string();
        return {FileRef{path, 1, 1, vectordb::hash_range("one", 1, 1)},
                FileRef{path, 2, 2, vectordb::hash_range("changed", 1, 1)},
                FileRef{(svc->root() / "gone.txt").string(), std::nullopt, std::nullopt,
                        std::string(64, 'a')}};
    }
};

std::vector<uint64_t> listed_ids(const json& page) {
    std::vector<uint64_t> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    return ids;
}

TEST_F(DashboardTest, ListsNodesPagedInIdOrderAndFiltersByTopic) {
    for (uint64_t id = 1; id <= 7; ++id)
        put(note(id, "note " + std::to_string(id), {"knowledge", id % 2 ? "odd" : "even"}));
    // Oldest first, skip 2, take 3: ids 3, 4 and 5. total counts all 7 matches, not the page.
    json page = get("/api/dashboard/nodes?sort=oldest&offset=2&limit=3");
    EXPECT_EQ(page["total"], 7);
    ASSERT_EQ(page["items"].size(), 3u);
    EXPECT_EQ(page["items"][0]["id"], 3);
    EXPECT_EQ(page["items"][2]["id"], 5);
    EXPECT_EQ(page["items"][0]["preview"], "note 3");
    EXPECT_EQ(page["items"][0]["dim"], fake::default_embedding_dims);

    // Odd ids are 1, 3, 5 and 7 (total 4); offset 1 leaves 3, 5 and 7.
    json odd = get("/api/dashboard/nodes?sort=oldest&topic=odd&offset=1&limit=10");
    EXPECT_EQ(odd["total"], 4);
    ASSERT_EQ(odd["items"].size(), 3u);
    EXPECT_EQ(odd["items"][0]["id"], 3);

    json past = get("/api/dashboard/nodes?offset=50");
    EXPECT_EQ(past["total"], 7);
    EXPECT_TRUE(past["items"].empty());

    // A negative, non-numeric or empty number, an unknown sort and an unknown kind each get 400.
    for (const char* bad : {"offset=-1", "limit=x", "offset=", "sort=size", "kind=note"}) {
        auto res = http_request(port, "GET", std::string("/api/dashboard/nodes?") + bad);
        EXPECT_EQ(res.status, 400u) << bad;
    }
}

TEST_F(DashboardTest, ListsNewestFirstByDefaultAndFiltersByKindAndTopicInAnyCase) {
    put(note(1, "store note", {"knowledge", "Store"}));
    put(note(2, "[INFERENCE: why]\nbecause", {"inference", "store"}));
    put(note(3, "[PLAN: next]\nsteps", {"plan", "queue"}));
    put(note(4, "another store note", {"knowledge", "STORE", "store"}));
    put(note(5, "queue note", {"knowledge", "queue"}));
    using Ids = std::vector<uint64_t>;
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes")), (Ids{5, 4, 3, 2, 1}));
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes?offset=1&limit=2")), (Ids{4, 3}));
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes?sort=newest&offset=3")), (Ids{2, 1}));
    // Topics match regardless of case: sToRe finds node 1 (Store), node 2 (store) and node 4
    // (STORE and store).
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes?topic=sToRe")), (Ids{4, 2, 1}));
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes?kind=knowledge&topic=store")), (Ids{4, 1}));
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes?kind=inference")), (Ids{2}));
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes?kind=plan&sort=oldest")), (Ids{3}));
    EXPECT_EQ(get("/api/dashboard/nodes?kind=plan")["items"][0]["kind"], "plan");
    // Spellings of one topic count as one, a topic twice on one node once; the name shown is
    // the first node's, most used first, then by name.
    EXPECT_EQ(get("/api/dashboard/topics"), json::parse(R"([
        {"topic": "knowledge", "count": 3}, {"topic": "Store", "count": 3},
        {"topic": "queue", "count": 2}, {"topic": "inference", "count": 1},
        {"topic": "plan", "count": 1}])"));
}

TEST_F(DashboardTest, WordsFilterListsKeywordMatchesBestFirst) {
    put(note(1, "ProjectStore::switch_to changes the active project", {"knowledge", "store"}));
    put(note(2, "switch statements in the parser", {"knowledge"}));
    put(note(3, "a note about gardening", {"knowledge"}));
    put(note(4, "switch switch switch", {"knowledge", "store"}));
    using Ids = std::vector<uint64_t>;
    // "switch" once in ten terms (1), once in five (2), three times in three (4).
    json all = get("/api/dashboard/nodes?q=switch");
    EXPECT_EQ(all["total"], 3);
    EXPECT_EQ(listed_ids(all), (Ids{4, 2, 1}));
    EXPECT_EQ(all["items"][0]["preview"], "switch switch switch");

    json second = get("/api/dashboard/nodes?q=switch&offset=1&limit=1");
    EXPECT_EQ(second["total"], 3);
    EXPECT_EQ(second["offset"], 1);
    EXPECT_EQ(listed_ids(second), (Ids{2}));
    json in_topic = get("/api/dashboard/nodes?q=Switch&topic=store");
    EXPECT_EQ(in_topic["total"], 2);
    EXPECT_EQ(listed_ids(in_topic), (Ids{4, 1}));
    // The two words together match only node 1.
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes?q=project%20store")), (Ids{1}));
    // A query with no hits answers total 0, offset 0 and an empty list, not an error.
    EXPECT_EQ(get("/api/dashboard/nodes?q=xylophone"),
              json({{"total", 0}, {"offset", 0}, {"items", json::array()}}));
    EXPECT_EQ(listed_ids(get("/api/dashboard/nodes?q=&sort=oldest")), (Ids{1, 2, 3, 4}))
        << "no filter";
}

TEST_F(DashboardTest, NodeDetailChecksReferencesAndNamesNeighbours) {
    put(note(1, "first chunk", {"knowledge"}, [](Node& n) { n.next = 2; }));
    put(note(2, "second chunk", {"knowledge"}, [&](Node& n) {
        n.file_refs = three_refs();
        n.prev = 1;
        n.linked = {3, 99};
    }));
    put(note(3, "[INFERENCE: x] related", {"inference"}, [](Node& n) { n.linked = {2}; }));

    json d = get("/api/dashboard/nodes/2");
    EXPECT_EQ(d["context"], "second chunk");
    EXPECT_EQ(d["prev"]["id"], 1);
    EXPECT_TRUE(d["next"].is_null());
    // Node 2 links to 3 and to 99, which does not exist; only node 3 is returned.
    ASSERT_EQ(d["linked"].size(), 1u) << "a link to a deleted node is left out";
    EXPECT_EQ(d["linked"][0]["kind"], "inference");
    ASSERT_EQ(d["refs"].size(), 3u);
    EXPECT_EQ(d["refs"][0]["state"], "fresh");
    EXPECT_EQ(d["refs"][1]["state"], "STALE");
    EXPECT_EQ(d["refs"][2]["state"], "MISSING");
    EXPECT_NE(d["refs"][1]["label"].get<std::string>().find("STALE"), std::string::npos);

    EXPECT_EQ(http_request(port, "GET", "/api/dashboard/nodes/42").status, 404u);
    EXPECT_EQ(http_request(port, "GET", "/api/dashboard/nodes/abc").status, 400u);

    // The stale list has one entry per fresh-failing reference: node 2's STALE ref and its MISSING
    // ref.
    json stale = get("/api/dashboard/stale");
    ASSERT_EQ(stale.size(), 2u);
    EXPECT_EQ(stale[0]["node_id"], 2);
    EXPECT_EQ(stale[0]["state"], "STALE");
    EXPECT_EQ(stale[1]["state"], "MISSING");

    // From node 1, depth 2 reaches 2 through next and 3 through the link. Both ends record each
    // pair (1 next 2 and 2 prev 1; 2 and 3 link each other), yet each edge appears once. Depth 0
    // returns only the seed.
    json hood = get("/api/dashboard/graph?ids=1&depth=2");
    EXPECT_EQ(hood["nodes"].size(), 3u);
    json expected_edges = json::array(
        {{{"from", 1}, {"to", 2}, {"kind", "chain"}}, {{"from", 2}, {"to", 3}, {"kind", "link"}}});
    EXPECT_EQ(hood["edges"], expected_edges);
    EXPECT_EQ(get("/api/dashboard/graph?ids=1&depth=0")["nodes"].size(), 1u);
    // An empty id between commas is rejected.
    EXPECT_EQ(http_request(port, "GET", "/api/dashboard/graph?ids=1,,2").status, 400u);
}

TEST_F(DashboardTest, OverviewCountsKindsStatesQueueAndOtherDimensions) {
    put(note(1, "plain note", {"knowledge"}, [&](Node& n) { n.file_refs = three_refs(); }));
    put(note(2, "another note", {"knowledge"}));
    put(note(3, "[PLAN: p] steps", {"plan"}));
    put(note(4, "[INFERENCE: i] because", {"inference"}));
    put(note(5, "from an older model", {"knowledge"},
             [](Node& n) { n.embed = {1.0f, 0.0f, 0.0f}; }));
    store::TaskQueueStore queue =
        svc->state().queue();  // a writable handle on the same queue, for seeding
    // Two tasks are added, and get_next moves one to in progress, giving counts 1/1/0.
    queue.enqueue("look into it", std::nullopt);
    queue.enqueue("and this", std::nullopt);
    (void)queue.get_next();
    // Saves the graph first, so the overview's file size can be compared with the file on disk.
    ASSERT_TRUE(svc->state().graph->read()->save_db(svc->root() / "projects/p1/vectordb.bin"));

    json o = get("/api/dashboard/overview");
    EXPECT_EQ(o["project"]["id"], "p1");
    // notes counts knowledge nodes 1, 2 and 5. Node 5's 3-value embedding makes it the one node of
    // another dimension.
    EXPECT_EQ(o["notes"], 3);
    EXPECT_EQ(o["plans"], 1);
    EXPECT_EQ(o["inferences"], 1);
    EXPECT_EQ(o["stale"], 1);
    EXPECT_EQ(o["missing"], 1);
    EXPECT_EQ(o["queue"], json({{"pending", 1}, {"in_progress", 1}, {"done", 0}}));
    EXPECT_EQ(o["graph_file"]["bytes"], fs::file_size(svc->root() / "projects/p1/vectordb.bin"));
    EXPECT_EQ(o["embedding"]["provider"], "ollama");
    EXPECT_EQ(o["embedding"]["dimension"], fake::default_embedding_dims);
    EXPECT_EQ(o["embedding"]["other_dimension_nodes"], 1);

    // Searches skip the node of another dimension instead of failing on it.
    auto hits = http_json(port, "POST", "/api/dashboard/search",
                          {{"query", "from an older model"}, {"k", 10}});
    ASSERT_EQ(hits.status, 200u) << hits.body;
    // Of five nodes, four are returned; node 5 is left out despite matching its own text exactly.
    EXPECT_EQ(hits.json().size(), 4u);
    EXPECT_EQ(hits.body.find("\"id\":5"), std::string::npos);
    auto detail = get("/api/dashboard/nodes/5");
    EXPECT_EQ(detail["dim"], 3);
}

TEST_F(DashboardTest, PreviewIsExactlyTheToolAnswerAndIsNotLogged) {
    put(note(1, "queue tasks persist in queue json", {"knowledge"}, [](Node& n) { n.next = 2; }));
    put(note(2, "each change rewrites the file", {"knowledge"}, [](Node& n) { n.prev = 1; }));
    test::McpClient mcp(port);
    mcp.initialize();
    for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
             {"search_context", {{"query", "queue tasks persist"}, {"k", 2}}},
             {"spread_search_context", {{"query", "queue tasks persist"}, {"threshold", 0.1}}},
             {"search_context", {{"query", "queue tasks persist"}, {"max_chars", 5}}}}) {
        // The MCP answer is recorded first, with the log size read after it, so the preview must
        // add no log entry.
        std::string expected = mcp.call_text(tool, args);
        size_t logged = svc->state().mcp_log.since(std::nullopt).size();
        json body = args;
        body["tool"] = tool;
        auto res = http_json(port, "POST", "/api/dashboard/preview", body);
        ASSERT_EQ(res.status, 200u) << res.body;
        EXPECT_EQ(res.json()["text"], expected) << tool;
        EXPECT_EQ(svc->state().mcp_log.since(std::nullopt).size(), logged);
    }
    auto spread = http_json(
        port, "POST", "/api/dashboard/search",
        {{"query", "queue tasks persist"}, {"tool", "spread"}, {"threshold", 0.1}, {"k", 1}});
    ASSERT_EQ(spread.status, 200u);
    // The spread search returns node 1 as the seed and node 2 through its next link.
    EXPECT_EQ(spread.json()[0]["role"], "seed");
    EXPECT_EQ(spread.json()[1]["role"], "next");
    // locate is not accepted as a preview tool.
    EXPECT_EQ(
        http_json(port, "POST", "/api/dashboard/preview", {{"query", "q"}, {"tool", "locate"}})
            .status,
        400u);
}

// The dashboard's Refresh (the refresh-source route) on a note whose file is gone: the
// STALE reference is re-hashed, the MISSING one stays in the list and in the counts.
TEST_F(DashboardTest, RefreshLeavesAMissingReferenceMissing) {
    put(note(2, "second chunk", {"knowledge"}, [&](Node& n) { n.file_refs = three_refs(); }));
    json before = get("/api/dashboard/overview");
    EXPECT_EQ(before["stale"], 1);
    EXPECT_EQ(before["missing"], 1);

    auto refreshed = http_json(port, "POST", "/api/vector-db/refresh-source", {{"node_id", 2}});
    ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
    json warnings = refreshed.json()["warnings"];
    ASSERT_EQ(warnings.size(), 1u);
    const std::string gone = (svc->root() / "gone.txt").string();
    // Exactly one warning, for gone.txt, quoting the same error read_text_file gives for it. The
    // STALE reference produces no warning.
    EXPECT_EQ(warnings[0], "could not read " + gone + " (" +
                               vectordb::read_text_file(gone).error() +
                               "); kept the stored hash, still MISSING");

    json stale = get("/api/dashboard/stale");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0]["state"], "MISSING");
    EXPECT_EQ(stale[0]["path"], gone);
    EXPECT_EQ(stale[0]["label"], "[source MISSING: " + gone + "]");
    json after = get("/api/dashboard/overview");
    // The STALE reference was re-hashed and now reads fresh; the MISSING one still counts.
    EXPECT_EQ(after["stale"], 0);
    EXPECT_EQ(after["missing"], 1);
    json detail = get("/api/dashboard/nodes/2");
    EXPECT_EQ(detail["refs"][1]["state"], "fresh");
    EXPECT_EQ(detail["refs"][2]["state"], "MISSING");
}

TEST_F(DashboardTest, ActivityPagesTheCallLogNewestFirstWithFilters) {
    const auto& log = svc->state().mcp_log;
    // ids 0..6: two clients, one failed call, one answer mentioning "Parser".
    log.record("search_context", {{"query", "a"}}, "r0", "claude-code");
    log.record("enqueue", {{"topic", "t"}}, "Task queued", "claude-code");
    log.record("search_context", {{"query", "b"}}, "about the Parser", "cursor");
    log.record("add_knowledge", {{"text", "x"}}, "Error embedding chunk: down", "cursor", true);
    log.record("search_context", {{"query", "c"}}, "r4", "claude-code");
    log.record("locate", {{"query", "parser"}}, "r5", "");
    log.record("search_context", {{"query", "d"}}, "r6", "cursor");
    auto ids = [](const json& page) {
        std::vector<uint64_t> out;
        for (const auto& item : page["items"]) out.push_back(item["id"]);
        return out;
    };
    using Ids = std::vector<uint64_t>;
    // Newest first, three per page: 6, 5 and 4. next_before is the lowest id shown, for fetching
    // the next page. tools and clients are distinct and sorted, and the entry with an empty client
    // adds no name.
    json first = get("/api/dashboard/activity?limit=3");
    EXPECT_EQ(ids(first), (Ids{6, 5, 4}));
    EXPECT_EQ(first["matching"], 7);
    EXPECT_EQ(first["newest_id"], 6);
    EXPECT_EQ(first["next_before"], 4);
    EXPECT_EQ(first["items"][0]["client"], "cursor");
    EXPECT_EQ(first["items"][0]["result"], "r6");
    EXPECT_EQ(first["tools"], json({"add_knowledge", "enqueue", "locate", "search_context"}));
    EXPECT_EQ(first["clients"], json({"claude-code", "cursor"}));
    // Only id 0 lies below 1, and next_before is null because nothing older remains.
    json last = get("/api/dashboard/activity?limit=3&before_id=1");
    EXPECT_EQ(ids(last), (Ids{0}));
    EXPECT_TRUE(last["next_before"].is_null());

    struct Case {
        std::string query;
        Ids expected;
    };
    // q matches regardless of case in both results and arguments: "about the Parser" (2) and
    // {"query":"parser"} (5). The encoded q=query":"c matches only entry 4's serialized arguments.
    // before_id and limit apply after the tool filter.
    for (const auto& c : std::vector<Case>{
             {"tool=search_context", {6, 4, 2, 0}},
             {"tool=search_context&client=cursor", {6, 2}},
             {"errors=1", {3}},
             {"q=PARSER", {5, 2}},
             {"q=query%22%3A%22c", {4}},
             {"tool=search_context&before_id=4&limit=1", {2}},
         }) {
        json page = get("/api/dashboard/activity?" + c.query);
        EXPECT_EQ(ids(page), c.expected) << c.query;
    }
    EXPECT_EQ(get("/api/dashboard/activity?errors=1")["items"][0]["failed"], true);
    // matching counts every entry that passes the filters, not just the page.
    EXPECT_EQ(get("/api/dashboard/activity?tool=search_context&limit=1")["matching"], 4);
    EXPECT_EQ(http_request(port, "GET", "/api/dashboard/activity?limit=x").status, 400u);

    // A real session: the client's name comes from its initialize, a failure is marked.
    test::McpClient mcp(port);
    mcp.initialize();
    mcp.call_text("complete_task", {{"task_id", 99}});
    mcp.call_text("enqueue", {{"topic", "look at the parser"}});
    // The two real calls are the newest. The failed completion is marked failed, and both carry
    // the name the test client sent at initialize.
    json real = get("/api/dashboard/activity?limit=2");
    ASSERT_EQ(real["items"].size(), 2u);
    EXPECT_EQ(real["items"][0]["tool_name"], "enqueue");
    EXPECT_EQ(real["items"][0]["client"], "ekke-tests");
    EXPECT_EQ(real["items"][0]["failed"], false);
    EXPECT_EQ(real["items"][1]["tool_name"], "complete_task");
    EXPECT_EQ(real["items"][1]["failed"], true);
    // The stated /mcp-logs form is unchanged.
    json plain = http_request(port, "GET", "/api/mcp-logs?since_id=6").json();
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_FALSE(plain[0].contains("client"));
}

TEST_F(DashboardTest, ChatModelsFollowTheProvider) {
    ollama.set_models({"qwen3:8b", "llama3.2:latest"});
    // The Ollama list is whatever the fake's /api/tags returns.
    json local = get("/api/dashboard/chat-models?provider=ollama");
    EXPECT_EQ(local["models"], json({"qwen3:8b", "llama3.2:latest"}));
    EXPECT_TRUE(local["error"].is_null());
    EXPECT_EQ(get("/api/dashboard/chat-models?provider=openai")["models"],
              json({"gpt-5.5", "gpt-5.4", "gpt-5.4-mini", "gpt-5-nano", "gpt-4.1-nano"}));
    json groq = get("/api/dashboard/chat-models?provider=groq")["models"];
    EXPECT_FALSE(groq.empty());
    for (const auto& name : groq)
        EXPECT_EQ(name.get<std::string>().find("gpt-5"), std::string::npos);
    // Only the Ollama request reaches /api/tags; the other two providers answer from lists of
    // their own.
    EXPECT_EQ(ollama.server().requests_to("/api/tags").size(), 1u) << "only Ollama is asked";
    // A 500 from /api/tags gives an empty list with an error, not a failed request.
    ollama.server().set_reply("/api/tags", fake::Reply::text(500, "broken"));
    json down = get("/api/dashboard/chat-models?provider=ollama");
    EXPECT_EQ(down["models"], json::array());
    EXPECT_FALSE(down["error"].get<std::string>().empty());
    EXPECT_EQ(http_request(port, "GET", "/api/dashboard/chat-models?provider=mistral").status,
              400u);
}

TEST_F(DashboardTest, EmbedderCheckSaysWhetherTheEmbedderAnswersAndHowToFixIt) {
    json up = get("/api/dashboard/embedder-check");
    EXPECT_EQ(up["provider"], "ollama");
    EXPECT_EQ(up["ok"], true);
    EXPECT_EQ(up["dimension"], fake::default_embedding_dims);
    EXPECT_EQ(up["steps"], json::array());
    // A 404 from the embeddings endpoint makes the check fail. Its steps must include pulling the
    // configured model with ollama pull.
    ollama.server().set_reply("/api/embeddings", fake::Reply::text(404, "model not found"));
    json down = get("/api/dashboard/embedder-check");
    EXPECT_EQ(down["ok"], false);
    EXPECT_TRUE(down["dimension"].is_null());
    EXPECT_FALSE(down["error"].get<std::string>().empty());
    ASSERT_FALSE(down["steps"].empty());
    EXPECT_NE(down["steps"].dump().find("ollama pull " + down["model"].get<std::string>()),
              std::string::npos)
        << down.dump();
}

TEST_F(DashboardTest, EmptyGraphWithoutActiveProjectAnswersZeros) {
    // The first service is destroyed before the second starts, so the two never run side by side.
    svc.reset();
    start(false);
    json o = get("/api/dashboard/overview");
    EXPECT_TRUE(o["project"].is_null());
    EXPECT_TRUE(o["graph_file"].is_null());
    EXPECT_EQ(o["nodes"], 0);
    EXPECT_EQ(o["stale"], 0);
    EXPECT_EQ(o["embedding"]["dimension"], 0);
    EXPECT_EQ(o["embedding"]["other_dimension_nodes"], 0);
    EXPECT_EQ(get("/api/dashboard/nodes"),
              json({{"total", 0}, {"offset", 0}, {"items", json::array()}}));
    EXPECT_EQ(get("/api/dashboard/stale"), json::array());
    EXPECT_EQ(get("/api/dashboard/graph?ids=1")["nodes"], json::array());
    auto preview = http_json(port, "POST", "/api/dashboard/preview", {{"query", "anything"}});
    // With no project, the preview gives the no-results text instead of failing.
    EXPECT_EQ(preview.json()["text"], "No results found.");
}

}  // namespace
}  // namespace ekke
