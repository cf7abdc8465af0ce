// Knowledge made by several embedding models in one project: every search compares only
// with notes of the query's own model, says what it left out, and the record of who made
// which vector survives restarts but never outlives the graph file it describes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fake_ollama.hpp"
#include "fake_openai.hpp"
#include "http_client.hpp"
#include "knowledge/search.hpp"
#include "knowledge/write.hpp"
#include "mcp/tools_search.hpp"
#include "temp_dir.hpp"
#include "test_service.hpp"
#include "util/files.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

struct EmbeddingSpacesTest : ::testing::Test {
    fake::FakeOllama ollama;
    fake::FakeOpenAi openai;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    void start(std::function<void(const fs::path&)> prepare = test::one_active_project) {
        svc =
            std::make_unique<test::TestService>(std::move(prepare), [this](app::ServiceConfig& c) {
                c.endpoints.ollama_base = ollama.base_url();
                c.endpoints.openai_base = openai.base_url();
            });
        port = svc->port();
    }
    // Stops the service and starts a new one on a copy of its projects, after `between`
    // has had its way with them.
    void restart(std::function<void(const fs::path& projects)> between = {}) {
        test::TempDir keep;
        fs::copy(root() / "projects", keep.path() / "projects", fs::copy_options::recursive);
        svc.reset();
        if (between) between(keep.path() / "projects");
        start([&](const fs::path& r) {
            fs::copy(keep.path() / "projects", r / "projects", fs::copy_options::recursive);
        });
    }
    fs::path root() const { return svc->root(); }
    void use(const json& provider) {
        ASSERT_EQ(http_json(port, "POST", "/api/service/configure-provider", provider).status,
                  200u);
    }
    std::vector<uint64_t> add(const std::string& text) {
        auto res = http_json(port, "POST", "/api/vector-db/add-node", {{"context", text}});
        EXPECT_EQ(res.status, 201u) << res.body;
        return res.json()["ids"].get<std::vector<uint64_t>>();
    }
    // Ids a REST search returns, and its unsearched header.
    std::pair<std::set<uint64_t>, std::optional<std::string>> rest_search(const std::string& q) {
        auto res = http_json(port, "POST", "/api/vector-db/search", {{"query", q}, {"k", 50}});
        EXPECT_EQ(res.status, 200u) << res.body;
        std::set<uint64_t> ids;
        for (const auto& hit : res.json()) ids.insert(hit[0]["id"].get<uint64_t>());
        return {ids, res.header("X-Ekke-Unsearched")};
    }
    json spaces() { return http_request(port, "GET", "/api/vector-db/spaces").json(); }
    const knowledge::Context& ctx() { return svc->state(); }
};

// Ollama (64 floats), then OpenAI's small model (1,024 floats), then OpenAI's large model,
// which answers with the same length as the small one: no search ever returns a note of
// another model, and each says how many it left out.
TEST_F(EmbeddingSpacesTest, SearchesNeverMixModelsAndSayWhatTheyLeftOut) {
    start();
    auto by_ollama = add("alpha beta gamma");
    by_ollama.push_back(add("alpha delta").at(0));
    EXPECT_FALSE(rest_search("alpha").second) << "nothing left out yet";

    use({{"provider", "openai"}, {"api_key", "k"}, {"embed_model", "text-embedding-3-small"}});
    auto small = add("alpha beta gamma");
    auto [found, header] = rest_search("alpha beta");
    EXPECT_EQ(found, std::set<uint64_t>(small.begin(), small.end()));
    ASSERT_TRUE(header);
    EXPECT_NE(header->find("2 notes made by ollama/mxbai-embed-large:latest (64 floats)"),
              std::string::npos)
        << *header;
    EXPECT_NE(header->find("POST /api/vector-db/reembed"), std::string::npos);

    use({{"provider", "openai"}, {"api_key", "k"}, {"embed_model", "text-embedding-3-large"}});
    // Same length, another model: an empty answer that says why, in every kind of caller.
    std::string tool = mcp::search_context(ctx(), {"alpha beta", std::nullopt, std::nullopt});
    EXPECT_EQ(tool.substr(0, tool.find('\n')), "No results found.");
    EXPECT_NE(tool.find("1 note made by openai/text-embedding-3-small (1024 floats)"),
              std::string::npos)
        << tool;
    EXPECT_EQ(std::count(tool.begin(), tool.end(), '\n'), 2) << "one line after the answer";
    auto spread = knowledge::spread_search_in_slot(ctx(), "alpha", {3, 0.0f, 3}, {});
    ASSERT_TRUE(spread);
    EXPECT_TRUE(spread->hits.empty());
    EXPECT_EQ(spread->unsearched.nodes, 3u);

    auto large = add("alpha beta gamma");
    found = rest_search("alpha beta").first;
    EXPECT_EQ(found, std::set<uint64_t>(large.begin(), large.end()));

    // New notes are linked only within their own model.
    {
        auto g = ctx().graph->read();
        for (const auto& [id, node] : g->nodes())
            for (uint64_t other : node.linked)
                EXPECT_EQ(g->space_of(node), g->space_of(g->at(other))) << id << " -> " << other;
    }

    json report = spaces();
    EXPECT_EQ(report["active"],
              json({{"provider", "openai"}, {"model", "text-embedding-3-large"}, {"dim", 1024}}));
    EXPECT_EQ(report["unsearched"], 3);
    ASSERT_EQ(report["spaces"].size(), 3u);
    EXPECT_EQ(report["spaces"][0], json({{"provider", "ollama"},
                                         {"model", "mxbai-embed-large:latest"},
                                         {"dim", 64},
                                         {"nodes", 2},
                                         {"searched", false}}));

    // The record survives a restart (which brings back the start-up default, Ollama).
    restart();
    found = rest_search("alpha beta").first;
    EXPECT_EQ(found, std::set<uint64_t>(by_ollama.begin(), by_ollama.end()));
    report = spaces();
    EXPECT_EQ(report["active"]["provider"], "ollama");
    EXPECT_EQ(report["unsearched"], 2);
}

// A graph file written before spaces were recorded: its vectors are of unknown origin,
// searched as they always were, shown as unknown, and never relabelled.
TEST_F(EmbeddingSpacesTest, AGraphWithoutARecordIsSearchedAsBefore) {
    start([](const fs::path& root) {
        test::one_active_project(root);
        vectordb::Graph g;
        g.put(vectordb::Node{
            7, fake::text_embedding("old alpha note"), "old alpha note", {"knowledge"}});
        ASSERT_TRUE(g.save_db(root / "projects/p1/vectordb.bin"));
    });
    EXPECT_EQ(spaces(), json::parse(R"({"active":{"provider":"ollama",
        "model":"mxbai-embed-large:latest","dim":null},
        "spaces":[{"provider":null,"model":null,"dim":64,"nodes":1,"searched":false}],
        "unsearched":null})"));
    auto [found, header] = rest_search("old alpha");
    EXPECT_EQ(found, std::set<uint64_t>{7});
    EXPECT_FALSE(header);
    auto added = add("new alpha note");
    restart();
    EXPECT_EQ(rest_search("alpha").first, (std::set<uint64_t>{7, added[0]}));
    auto g = ctx().graph->read();
    EXPECT_EQ(g->space_of(g->at(7)), vectordb::kUnknownSpace);
    EXPECT_NE(g->space_of(g->at(added[0])), vectordb::kUnknownSpace);
}

// The record is written after the graph file: a crash between the two renames leaves the
// record of the previous state beside the new graph. It is then ignored (every vector of
// unknown origin), never taken as true of the new file.
TEST_F(EmbeddingSpacesTest, ARecordOfAnotherStateOfTheGraphIsIgnored) {
    start();
    auto ids = add("alpha beta");
    auto before = files::read_file(store::ProjectsManifest::spaces_path("p1", root()));
    ASSERT_TRUE(before);
    use({{"provider", "openai"}, {"api_key", "k"}, {"embed_model", "text-embedding-3-small"}});
    auto edited = knowledge::edit_text(ctx(), ctx().store->origin(), ids[0], "alpha beta gamma");
    ASSERT_TRUE(edited);
    ASSERT_TRUE(edited->saved);
    restart([&](const fs::path& projects) {
        // As if the service died after the graph's rename and before the record's.
        ASSERT_TRUE(files::write_file_atomic(projects / "p1/vectordb.spaces", *before));
    });
    auto g = ctx().graph->read();
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ(g->space_of(g->at(ids[0])), vectordb::kUnknownSpace);
    EXPECT_TRUE(g->spaces().empty());
}

}  // namespace
}  // namespace ekke
