#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "fake_embedding.hpp"
#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "test_service.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

// The service with one active project, embedding through a fake Ollama.
struct VectorDbTest : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    void SetUp() override {
        svc = std::make_unique<test::TestService>(
            test::one_active_project,
            [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); });
        port = svc->port();
    }
    fs::path db() const { return svc->root() / "projects/p1/vectordb.bin"; }
    test::HttpResult add(json body) {
        return http_json(port, "POST", "/api/vector-db/add-node", body);
    }
    json nodes() { return http_request(port, "GET", "/api/vector-db/get-nodes").json(); }
};

TEST_F(VectorDbTest, AddChainsChunksLinksThemAndPersists) {
    auto res = add({{"context", "abcdefghij"},
                    {"chunk_size", 4},
                    {"overlap", 1},
                    {"topics", {" api ", "knowledge"}}});
    EXPECT_EQ(res.status, 201u);
    EXPECT_EQ(res.body, R"({"ids":[1,2,3],"warnings":[]})");
    auto saved = vectordb::Graph::load_db(db());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 3u);
    EXPECT_EQ(saved->at(1).context, "abcd");
    EXPECT_EQ(saved->at(2).context, "defg");
    EXPECT_EQ(saved->at(3).context, "ghij");
    EXPECT_EQ(saved->at(2).prev, 1u);
    EXPECT_EQ(saved->at(2).next, 3u);
    EXPECT_EQ(saved->at(1).prev, std::nullopt);
    EXPECT_EQ(saved->at(3).topics, (std::vector<std::string>{"knowledge", "api"}));
    EXPECT_EQ(saved->at(3).linked.size(), 2u) << "linked to both earlier chunks";
    EXPECT_EQ(ollama.requests_to("/api/embeddings").size(), 3u);

    json all = nodes();
    ASSERT_EQ(all.size(), 3u);
    std::string first = http_request(port, "GET", "/api/vector-db/get-nodes").body;
    EXPECT_NE(first.find(R"({"id":)"), std::string::npos);
    EXPECT_LT(first.find("\"embed\""), first.find("\"context\"")) << "node keys in field order";

    // chunk_size 0 is taken as 1 with overlap 0.
    EXPECT_EQ(add({{"context", "xyz"}, {"chunk_size", 0}, {"link_count", 0}}).body,
              R"({"ids":[4,5,6],"warnings":[]})");
}

TEST_F(VectorDbTest, FileReferencesAreResolvedOrRefused) {
    test::TempDir src;
    test::write_text(src / "a.txt", "one\ntwo\nthree\n");
    std::string abs = (src / "a.txt").string();
    auto ok = add(
        {{"context", "about a"}, {"files", {abs + ":2-3", {{"path", "/nowhere/missing.txt"}}}}});
    EXPECT_EQ(ok.status, 201u);
    json warnings = ok.json()["warnings"];
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].get<std::string>().rfind("could not read", 0), 0u);
    json refs = nodes()[0]["file_refs"];
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0]["line_start"], 2);
    EXPECT_TRUE(refs[0]["hash"].is_string());
    EXPECT_TRUE(refs[1]["hash"].is_null());

    auto relative = add({{"context", "x"}, {"files", "rel/path.txt:1-2"}});
    EXPECT_EQ(relative.status, 400u);
    EXPECT_EQ(relative.body, "file paths must be absolute, got: rel/path.txt");
    auto unreadable = add({{"context", "x"}, {"files", 5}});
    EXPECT_EQ(unreadable.status, 422u);
    EXPECT_NE(unreadable.body.find("invalid files value"), std::string::npos) << unreadable.body;
    EXPECT_EQ(nodes().size(), 1u) << "refused requests add nothing";

    // Re-hash in place, then replace with an empty list.
    auto refreshed = http_json(port, "POST", "/api/vector-db/refresh-source", {{"node_id", 1}});
    EXPECT_EQ(refreshed.status, 200u);
    EXPECT_EQ(refreshed.json()["refreshed"], 1);
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/refresh-source",
                        {{"node_id", 1}, {"files", json::array()}})
                  .body,
              R"({"refreshed":1,"warnings":[]})");
    EXPECT_TRUE(nodes()[0]["file_refs"].empty());
    for (json body : {json{{"node_id", 9}}, json{{"node_id", 9}, {"files", json::array()}}}) {
        auto missing = http_json(port, "POST", "/api/vector-db/refresh-source", body);
        EXPECT_EQ(missing.status, 404u);
        EXPECT_EQ(missing.body, "node not found");
    }
}

// Refreshing while a referenced file is gone keeps that reference's hash (it stays MISSING)
// and says so; the readable reference is re-hashed.
TEST_F(VectorDbTest, RefreshKeepsTheHashOfAFileThatIsGone) {
    test::TempDir src;
    test::write_text(src / "a.txt", "one\ntwo\nthree\n");
    test::write_text(src / "b.txt", "kept\n");
    const std::string a = (src / "a.txt").string(), b = (src / "b.txt").string();
    ASSERT_EQ(add({{"context", "about a and b"}, {"files", {a + ":2-3", b}}}).status, 201u);
    const json stored_b = nodes()[0]["file_refs"][1];
    ASSERT_TRUE(stored_b["hash"].is_string());
    fs::remove(src / "b.txt");
    test::write_text(src / "a.txt", "one\nTWO\nthree\n");

    const std::string why = vectordb::read_text_file(b).error();
    const json kept = json::array(
        {"could not read " + b + " (" + why + "); kept the stored hash, still MISSING"});
    for (json body : {json{{"node_id", 1}}, json{{"node_id", 1}, {"files", {a + ":2-3", b}}}}) {
        auto res = http_json(port, "POST", "/api/vector-db/refresh-source", body);
        ASSERT_EQ(res.status, 200u) << res.body;
        EXPECT_EQ(res.json(), (json{{"refreshed", 1}, {"warnings", kept}})) << body.dump();
        json refs = nodes()[0]["file_refs"];
        EXPECT_EQ(refs[1], stored_b);
        EXPECT_EQ(refs[0]["hash"], vectordb::hash_range("TWO\nthree", std::nullopt, std::nullopt));
        auto saved = vectordb::Graph::load_db(db());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->at(1).file_refs.at(1).hash, stored_b["hash"].get<std::string>());
    }
    // The same file with a range it never had: nothing to keep.
    auto ranged = http_json(port, "POST", "/api/vector-db/refresh-source",
                            {{"node_id", 1}, {"files", {b + ":1"}}});
    EXPECT_EQ(ranged.json()["warnings"],
              json::array({"could not read " + b + " (" + why + "); ref stored without hash"}));
    EXPECT_TRUE(nodes()[0]["file_refs"][0]["hash"].is_null());
}

TEST_F(VectorDbTest, SearchesScoreAndShapeTheirAnswers) {
    add({{"context", "graph database storage"}});
    add({{"context", "cooking pasta recipes"}});
    auto empty = http_json(port, "POST", "/api/vector-db/search", {{"query", "graph"}, {"k", 0}});
    EXPECT_EQ(empty.body, "[]");
    json hits = http_json(port, "POST", "/api/vector-db/search",
                          {{"query", "graph database storage"}, {"k", 5}})
                    .json();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0][0]["context"], "graph database storage");
    EXPECT_NEAR(hits[0][1].get<double>(), 1.0, 1e-6);
    EXPECT_GE(hits[0][1].get<double>(), hits[1][1].get<double>());

    // Chosen vectors give a 32-bit score near 0.6, sent widened to 64 bits.
    ollama.set_embedding("seed text", {1.0f, 0.0f});
    ollama.set_embedding("probe", {0.6f, 0.8f});
    http_json(port, "POST", "/api/vector-db/clear-all", json::object());
    add({{"context", "seed text"}});
    auto spread = http_json(port, "POST", "/api/vector-db/spread-search",
                            {{"query", "probe"}, {"threshold", 0.5}});
    EXPECT_EQ(spread.status, 200u);
    json entries = spread.json();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["role"], "seed");
    std::string text = spread.body;
    EXPECT_EQ(text.find(R"([{"context":"seed text","file_refs":[],"id":1,"role":"seed","score":)"),
              0u)
        << text;
    std::string score = text.substr(text.find("\"score\":") + 8);
    score = score.substr(0, score.find(','));
    EXPECT_GT(score.size(), 12u) << "a widened 32-bit value, not its short form: " << score;
    EXPECT_EQ(static_cast<float>(std::stod(score)),
              static_cast<float>(entries[0]["score"].get<double>()));
    EXPECT_NEAR(std::stod(score), 0.6, 1e-6);
    EXPECT_EQ(text.find("embed"), std::string::npos);
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/spread-search", {{"query", "probe"}}).body,
              "[]")
        << "default threshold 0.7 is above the 32-bit score";
}

TEST_F(VectorDbTest, EmbedderFailureLeavesTheGraphUntouched) {
    add({{"context", "kept"}});
    auto before = test::read_text(db());
    ollama.server().set_reply("/api/embeddings", fake::Reply::text(500, "model exploded"));
    for (const char* route : {"/api/vector-db/search", "/api/vector-db/spread-search"}) {
        auto res = http_json(port, "POST", route, {{"query", "q"}, {"k", 1}});
        EXPECT_EQ(res.status, 502u) << route;
        EXPECT_FALSE(res.body.empty());
    }
    EXPECT_EQ(add({{"context", "lost"}}).status, 502u);
    EXPECT_EQ(nodes().size(), 1u);
    EXPECT_EQ(test::read_text(db()), before);
}

TEST_F(VectorDbTest, AModelThatIsNotPulledIsNamedInTheAnswer) {
    ollama.server().set_reply("/api/embeddings",
                              fake::FakeOllama::model_not_pulled("mxbai-embed-large:latest"));
    const std::string ollama_says =
        fake::FakeOllama::model_not_pulled_text("mxbai-embed-large:latest");
    for (const char* route :
         {"/api/vector-db/search", "/api/vector-db/spread-search", "/api/vector-db/add-node"}) {
        auto res = http_json(port, "POST", route, {{"query", "q"}, {"k", 1}, {"context", "c"}});
        EXPECT_EQ(res.status, 502u) << route;
        EXPECT_EQ(res.body, ollama_says) << route;
    }
}

TEST_F(VectorDbTest, SaveFailureAnswers500AndKeepsTheChangeInMemory) {
    add({{"context", "first"}});
    fs::remove_all(svc->root() / "projects/p1");
    test::write_text(svc->root() / "projects/p1", "a file where the project directory was");
    auto res = add({{"context", "second"}});
    EXPECT_EQ(res.status, 500u);
    EXPECT_FALSE(res.body.empty());
    EXPECT_EQ(nodes().size(), 2u);
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/delete-node", {{"id", 1}}).status, 500u);

    const std::string kept = " in memory but not saved: ";
    auto edited = http_json(port, "POST", "/api/vector-db/edit-node",
                            {{"node_id", 2}, {"text", "second, edited"}});
    EXPECT_EQ(edited.status, 500u);
    EXPECT_EQ(edited.body.rfind("Edited node 2" + kept, 0), 0u) << edited.body;
    EXPECT_EQ(nodes()[0]["context"], "second, edited");
    // Deleting two nodes needs a backup of what memory holds first, which cannot be saved
    // either: refused, nothing changes. One node (named twice) needs none.
    auto refused = http_json(port, "POST", "/api/vector-db/delete-nodes", {{"ids", {2, 9}}});
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body.rfind("Could not take a backup before deleting the nodes: ", 0), 0u)
        << refused.body;
    EXPECT_EQ(nodes().size(), 1u);
    auto bulk = http_json(port, "POST", "/api/vector-db/delete-nodes", {{"ids", {2, 2}}});
    EXPECT_EQ(bulk.status, 500u);
    EXPECT_EQ(bulk.body.rfind("Deleted node(s) 2" + kept, 0), 0u) << bulk.body;
    EXPECT_TRUE(nodes().empty());

    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/clear-all", json::object()).status, 500u);
}

TEST_F(VectorDbTest, DeleteClearAndChunkSettings) {
    add({{"context", "abcdefghij"}, {"chunk_size", 4}, {"overlap", 1}});
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/delete-node", {{"id", 2}}).body,
              R"({"deleted":2})");
    json left = nodes();
    for (const auto& n : left) {
        EXPECT_TRUE(n["next"].is_null() || n["next"] != 2);
        EXPECT_TRUE(n["prev"].is_null() || n["prev"] != 2);
        for (const auto& l : n["linked"]) EXPECT_NE(l, 2);
    }
    auto mtime = fs::last_write_time(db());
    auto missing = http_json(port, "POST", "/api/vector-db/delete-node", {{"id", 2}});
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "node not found");
    EXPECT_EQ(fs::last_write_time(db()), mtime) << "nothing written for an unknown id";

    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/clear-all", json::object()).body,
              R"({"cleared":true})");
    EXPECT_EQ(fs::file_size(db()), 16u);

    EXPECT_EQ(http_request(port, "GET", "/api/vector-db/chunk-config").body,
              R"({"chunk_size":512,"overlap":64,"link_count":5})");
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/chunk-config", {{"chunk_size", 50}}).body,
              R"({"chunk_size":50,"overlap":49,"link_count":5})");
    EXPECT_EQ(http_json(port, "POST", "/api/vector-db/chunk-config", json::object()).body,
              R"({"chunk_size":50,"overlap":49,"link_count":5})");
    EXPECT_EQ(test::read_text(svc->root() / "projects/chunk_config.json"),
              "{\n  \"chunk_size\": 50,\n  \"overlap\": 49,\n  \"link_count\": 5\n}");
}

// Many ids in one request: present ones go, absent ones are listed, and the file on disk
// holds the rest with no chain, link or mention left pointing at a deleted node.
TEST_F(VectorDbTest, DeleteNodesRemovesThePresentAndListsTheMissing) {
    ASSERT_EQ(add({{"context", "abcdefghij"}, {"chunk_size", 4}, {"overlap", 1}}).status, 201u);
    ASSERT_EQ(add({{"context", "klmnop"}, {"chunk_size", 3}, {"overlap", 0}}).status,
              201u);  // 4, 5

    auto res = http_json(port, "POST", "/api/vector-db/delete-nodes", {{"ids", {3, 9, 1, 5, 7}}});
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"deleted":[3,1,5],"missing":[9,7]})");

    auto saved = vectordb::Graph::load_db(db());
    ASSERT_TRUE(saved);
    std::vector<uint64_t> ids;
    for (const auto& [id, node] : saved->nodes()) {
        ids.push_back(id);
        for (uint64_t gone : {1u, 3u, 5u}) {
            EXPECT_NE(node.prev, gone) << "node " << id;
            EXPECT_NE(node.next, gone) << "node " << id;
            EXPECT_EQ(std::ranges::count(node.linked, gone), 0)
                << "node " << id << " links " << gone;
        }
    }
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<uint64_t>{2, 4}));
    EXPECT_EQ(saved->at(2).context, "defg");
    EXPECT_EQ(nodes().size(), 2u) << "memory and file agree";

    // Nothing there to delete: answered, and the file is not rewritten.
    auto mtime = fs::last_write_time(db());
    auto before = test::read_text(db());
    struct Case {
        json ids;
        const char* answer;
    };
    for (const Case& c : {Case{json::array(), R"({"deleted":[],"missing":[]})"},
                          Case{{1, 3}, R"({"deleted":[],"missing":[1,3]})"}}) {
        auto none = http_json(port, "POST", "/api/vector-db/delete-nodes", {{"ids", c.ids}});
        EXPECT_EQ(none.status, 200u) << c.ids;
        EXPECT_EQ(none.body, c.answer) << c.ids;
    }
    EXPECT_EQ(fs::last_write_time(db()), mtime);
    EXPECT_EQ(test::read_text(db()), before);
}

// A body of the wrong shape is refused as a whole: nothing is deleted or edited.
TEST_F(VectorDbTest, MalformedDeleteAndEditBodiesAre422) {
    ASSERT_EQ(add({{"context", "kept"}}).status, 201u);
    auto before = test::read_text(db());
    const size_t embeds = ollama.requests_to("/api/embeddings").size();
    struct Case {
        const char* route;
        json body;
    };
    const Case cases[] = {
        {"/api/vector-db/delete-nodes", json::object()},
        {"/api/vector-db/delete-nodes", {{"ids", 1}}},
        {"/api/vector-db/delete-nodes", {{"ids", {1, "2"}}}},
        {"/api/vector-db/delete-nodes", {{"ids", {1, -2}}}},
        {"/api/vector-db/delete-nodes", {{"ids", {1, 2.5}}}},
        {"/api/vector-db/delete-nodes", {{"ids", nullptr}}},
        {"/api/vector-db/delete-nodes", json::array({1})},
        {"/api/vector-db/edit-node", {{"node_id", 1}}},
        {"/api/vector-db/edit-node", {{"text", "new"}}},
        {"/api/vector-db/edit-node", {{"node_id", "1"}, {"text", "new"}}},
        {"/api/vector-db/edit-node", {{"node_id", 1}, {"text", 5}}},
    };
    for (const Case& c : cases) {
        auto res = http_json(port, "POST", c.route, c.body);
        EXPECT_EQ(res.status, 422u) << c.route << " " << c.body;
        EXPECT_EQ(res.body.rfind("Failed to deserialize the JSON body into the target type: ", 0),
                  0u)
            << c.route << " " << c.body << ": " << res.body;
    }
    EXPECT_EQ(nodes().size(), 1u);
    EXPECT_EQ(nodes()[0]["context"], "kept");
    EXPECT_EQ(test::read_text(db()), before);
    EXPECT_EQ(ollama.requests_to("/api/embeddings").size(), embeds)
        << "no model call for a refused body";
}

// Editing replaces the text and the embedding, in memory (search finds the new text) and
// on disk, and keeps everything else of the node and of its neighbours.
TEST_F(VectorDbTest, EditNodeReplacesTextAndEmbeddingOnly) {
    test::TempDir src;
    test::write_text(src / "a.txt", "one\ntwo\n");
    ASSERT_EQ(add({{"context", "abcdefghij"},
                   {"chunk_size", 4},
                   {"overlap", 1},
                   {"topics", {"api"}},
                   {"files", {(src / "a.txt").string() + ":2"}}})
                  .status,
              201u);
    auto by_id = [](const json& all) {
        std::map<uint64_t, json> out;
        for (const auto& n : all) out[n["id"].get<uint64_t>()] = n;
        return out;
    };
    auto before = by_id(nodes());
    ASSERT_EQ(before.size(), 3u);
    ASSERT_FALSE(before[2]["linked"].empty());
    ASSERT_FALSE(before[2]["file_refs"].empty());

    const std::string text = "parser recovery after a syntax error";
    auto res =
        http_json(port, "POST", "/api/vector-db/edit-node", {{"node_id", 2}, {"text", text}});
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.body, R"({"edited":2})");

    auto after = by_id(nodes());
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2]["context"], text);
    EXPECT_EQ(after[2]["embed"].get<std::vector<float>>(), fake::text_embedding(text));
    for (auto* side : {&before, &after}) {
        (*side)[2].erase("context");
        (*side)[2].erase("embed");
    }
    EXPECT_EQ(after, before) << "id, chain, links, topics, references and the other nodes kept";

    auto saved = vectordb::Graph::load_db(db());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at(2).context, text);
    EXPECT_EQ(saved->node(2).embed, fake::text_embedding(text));

    json hits =
        http_json(port, "POST", "/api/vector-db/search", {{"query", text}, {"k", 1}}).json();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0][0]["id"], 2);
    EXPECT_NEAR(hits[0][1].get<double>(), 1.0, 1e-6);
}

// An unknown id and a failing model server both leave the graph as it was, in memory and
// on disk.
TEST_F(VectorDbTest, EditNodeRefusalsChangeNothing) {
    ASSERT_EQ(add({{"context", "original text"}}).status, 201u);
    const json node = nodes()[0];
    const auto file = test::read_text(db());

    auto unknown =
        http_json(port, "POST", "/api/vector-db/edit-node", {{"node_id", 9}, {"text", "x"}});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "node not found");

    ollama.server().set_reply("/api/embeddings", fake::Reply::text(500, "model exploded"));
    auto failed = http_json(port, "POST", "/api/vector-db/edit-node",
                            {{"node_id", 1}, {"text", "replacement"}});
    EXPECT_EQ(failed.status, 502u);
    EXPECT_NE(failed.body.find("model exploded"), std::string::npos) << failed.body;

    ASSERT_EQ(nodes().size(), 1u);
    EXPECT_EQ(nodes()[0], node);
    EXPECT_EQ(test::read_text(db()), file);
}

}  // namespace
}  // namespace ekke
