// The knowledge module as every caller sees it: each write's failure kinds from one table,
// and the writes that only it offers (edit, delete many).
#include <gtest/gtest.h>

#include <functional>

#include "fake_http_server.hpp"
#include "fake_ollama.hpp"
#include "knowledge/search.hpp"
#include "knowledge/write.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;

// Fixture for the knowledge writes: each test calls start() to build a fresh TestService whose
// embedder points at the fake Ollama server. Tests then reach the service's knowledge context, the
// current write origin and the graph as saved on disk through the helpers below.
struct KnowledgeTest : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    // Slots kept here stay taken until the vector is cleared. Members are destroyed in reverse
    // order, so these slots go before svc does.
    std::vector<Slots::Slot> held;  // model-call slots taken by a test

    // prepare runs on the service root before the service starts. The default makes one active
    // project, and an empty lambda leaves none.
    void start(std::function<void(const fs::path&)> prepare = test::one_active_project) {
        svc =
            std::make_unique<test::TestService>(std::move(prepare), [this](app::ServiceConfig& c) {
                c.endpoints.ollama_base = ollama.base_url();
                // With exactly two model-call slots, two try_acquire calls are enough to leave
                // none free.
                c.limits.max_model_calls = 2;
            });
    }
    // Valid only after start(), since svc is empty until then.
    const knowledge::Context& ctx() { return svc->state(); }
    // The origin of the store's current project; each write is handed one and checks it against
    // the project it finds.
    store::WriteOrigin origin() { return ctx().store->origin(); }
    // Reads p1's graph back from vectordb.bin, so a test sees what was persisted and not what is
    // in memory. On a load error it records a failure with the error text and returns an empty
    // graph, so the test can go on.
    vectordb::Graph saved() {
        auto g = vectordb::Graph::load_db(svc->root() / "projects/p1/vectordb.bin");
        EXPECT_TRUE(g) << (g ? "" : g.error());
        return g ? std::move(*g) : vectordb::Graph{};
    }
};

// One row per way a write can fail before it changes anything; every write is run in
// each situation and must fail with that kind and leave the graph as it was.
TEST_F(KnowledgeTest, EveryWriteFailsWithTheKindOfItsCause) {
    using Write = std::function<FailureKind(KnowledgeTest&, const store::WriteOrigin&)>;
    // If the write unexpectedly succeeds, the failure is recorded and bad_input is returned. No
    // situation below expects bad_input, so the row fails as well.
    auto kind_of = [](const auto& outcome) {
        EXPECT_FALSE(outcome) << "expected a failure";
        return outcome ? FailureKind::bad_input : outcome.error().kind;
    };
    struct Case {
        const char* name;
        // add_text, save_titled and edit_text embed text. Only these can meet provider_failed or
        // provider_busy.
        bool calls_the_model;  // only these meet the model-server rows
        Write write;
    };
    // Writes that take a node id name node 1, which is seeded before every run.
    const std::vector<Case> writes = {
        {"add_text", true,
         [&](KnowledgeTest& t, const store::WriteOrigin& o) {
             return kind_of(knowledge::add_text(t.ctx(), o, {"some text", {}, {}, {}}, "adding"));
         }},
        {"save_titled", true,
         [&](KnowledgeTest& t, const store::WriteOrigin& o) {
             return kind_of(knowledge::save_titled(
                 t.ctx(), o, {knowledge::TitledKind::plan, "p", "steps", {}, {}}));
         }},
        {"edit_text", true,
         [&](KnowledgeTest& t, const store::WriteOrigin& o) {
             return kind_of(knowledge::edit_text(t.ctx(), o, 1, "new text"));
         }},
        {"refresh_refs", false,
         [&](KnowledgeTest& t, const store::WriteOrigin& o) {
             return kind_of(knowledge::refresh_refs(t.ctx(), o, 1, std::nullopt));
         }},
        {"delete_node", false,
         [&](KnowledgeTest& t, const store::WriteOrigin& o) {
             return kind_of(knowledge::delete_node(t.ctx(), o, 1));
         }},
        {"delete_nodes", false,
         [&](KnowledgeTest& t, const store::WriteOrigin& o) {
             return kind_of(knowledge::delete_nodes(t.ctx(), o, {1}));
         }},
        {"clear_all", false,
         [&](KnowledgeTest& t, const store::WriteOrigin& o) {
             return kind_of(knowledge::clear_all(t.ctx(), o));
         }},
    };
    // Each row is one cause of failure and the kind every write must report for it.
    struct Situation {
        const char* name;
        FailureKind expected;
        bool model_server;  // a model-server failure, met only by writes that call it
        // Sets the situation up and gives the origin the write starts from.
        std::function<store::WriteOrigin(KnowledgeTest&)> arrange;
    };
    const std::vector<Situation> situations = {
        {"no active project", FailureKind::no_project, false,
         [](KnowledgeTest& t) {
             // With no manifest written there is no active project.
             t.start([](const fs::path&) {});
             return t.origin();
         }},
        {"the caller names another project", FailureKind::project_changed, false,
         [](KnowledgeTest& t) {
             t.start();
             // p1 is active but the origin names p2, so the write must refuse with
             // project_changed.
             return t.ctx().store->origin("p2");
         }},
        {"the model server fails", FailureKind::provider_failed, true,
         [](KnowledgeTest& t) {
             t.start();
             // The reply stays on the fake server, which outlives svc, so it is cleared at the end
             // of each run.
             t.ollama.server().set_reply("/api/embeddings",
                                         fake::Reply::text(500, "model exploded"));
             return t.origin();
         }},
        {"every model-call slot is taken", FailureKind::provider_busy, true,
         [](KnowledgeTest& t) {
             t.start();
             // Both of the two configured slots are taken and kept in held, so a model-calling
             // write finds none free.
             t.held = {t.ctx().model_calls->try_acquire(), t.ctx().model_calls->try_acquire()};
             return t.origin();
         }},
    };
    // Every situation is paired with every write, and each pair builds its own service through
    // arrange and tears it down at the end, so nothing carries over between pairs.
    for (const auto& situation : situations) {
        for (const auto& [write_name, calls_the_model, write] : writes) {
            if (situation.model_server && !calls_the_model) continue;
            SCOPED_TRACE(std::string(situation.name) + " / " + write_name);
            // arrange must run first: it starts the service that ctx() and the seeding below
            // depend on.
            store::WriteOrigin o = situation.arrange(*this);
            // The node the writes name, seeded in memory only, so nothing is saved.
            test::writable_graph(ctx()).write()->put(
                1, vectordb::Node{1, {1.0f, 0.0f}, "old", {"knowledge"}, {}, {}, {}, {}});
            // After the failure the graph must still hold exactly the seeded node, with its text
            // unchanged.
            EXPECT_EQ(write(*this, o), situation.expected);
            auto g = ctx().graph->read();
            EXPECT_EQ(g->size(), 1u);
            EXPECT_EQ(g->at(1).context, "old");
            // Slots are returned before svc is destroyed, and the reply is reset for the next
            // pair.
            held.clear();
            svc.reset();
            ollama.server().clear_reply("/api/embeddings");
        }
    }
}

TEST_F(KnowledgeTest, InputAndLookupFailures) {
    start();
    // A file reference with a relative path is refused as bad_input.
    knowledge::NewText relative{
        "text", {}, vectordb::FileRefInputs{{"relative/path.txt", {}, {}}}, {}};
    auto added = knowledge::add_text(ctx(), origin(), relative, "adding");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, FailureKind::bad_input);

    // Id 42 names no node, so each lookup write fails with not_found.
    auto refreshed = knowledge::refresh_refs(ctx(), origin(), 42, std::nullopt);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind, FailureKind::not_found);
    EXPECT_EQ(refreshed.error().text, "node not found");
    EXPECT_EQ(knowledge::delete_node(ctx(), origin(), 42).error().kind, FailureKind::not_found);
    EXPECT_EQ(knowledge::edit_text(ctx(), origin(), 42, "x").error().kind, FailureKind::not_found);
    // The fake records every request, so an empty list shows that the inputs were checked before
    // anything was embedded.
    EXPECT_TRUE(ollama.requests_to("/api/embeddings").empty())
        << "nothing embedded for a write that cannot happen";
}

TEST_F(KnowledgeTest, EditKeepsIdLinksTopicsAndReferencesAndDeleteManySavesOnce) {
    start();
    auto added = knowledge::add_text(
        ctx(), origin(), {"abcdefgh", std::vector<std::string>{"api"}, {}, {4, 0, 5}}, "adding");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->ids, (std::vector<uint64_t>{1, 2}));
    ASSERT_TRUE(added->saved);
    // A snapshot from memory taken before the edit, to compare with what the edit saves.
    vectordb::Node before = ctx().graph->read()->node(2);

    auto edited = knowledge::edit_text(ctx(), origin(), 2, "rewritten");
    ASSERT_TRUE(edited);
    ASSERT_TRUE(edited->saved);
    // Read from disk, which shows the edit was persisted and re-embedded with the new text.
    vectordb::Node after = saved().node(2);
    EXPECT_EQ(after.context, "rewritten");
    EXPECT_EQ(after.embed, fake::text_embedding("rewritten"));
    EXPECT_EQ(after.prev, before.prev);
    EXPECT_EQ(after.linked, before.linked);
    EXPECT_EQ(after.topics, before.topics);

    // Ids are deleted in request order and a repeated 2 is deleted only once. The absent id 9 is
    // reported as missing rather than failing the call, and the graph on disk ends up empty.
    auto deleted = knowledge::delete_nodes(ctx(), origin(), {2, 9, 1, 2});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->deleted, (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(deleted->missing, (std::vector<uint64_t>{9}));
    ASSERT_TRUE(deleted->saved);
    EXPECT_TRUE(saved().empty());
}

// A 500 from the embedding endpoint reaches both plain search and spread search as
// provider_failed.
TEST_F(KnowledgeTest, SearchFailuresAreTyped) {
    start();
    ollama.server().set_reply("/api/embeddings", fake::Reply::text(500, "down"));
    auto hits = knowledge::search(ctx(), "q", 3);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().kind, FailureKind::provider_failed);
    auto spread = knowledge::spread_search(ctx(), "q", knowledge::kToolSpreadDefaults);
    ASSERT_FALSE(spread);
    EXPECT_EQ(spread.error().kind, FailureKind::provider_failed);
}

}  // namespace
}  // namespace ekke
