// Shared projects through a real PostgreSQL: two stores on two data roots attached to one
// project, as two machines would be.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "api/routes.hpp"
#include "pg_server.hpp"
#include "store/project_store.hpp"
#include "temp_dir.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every note in these tests is added in this space. Its size of 3 matches the three-element
// vectors that add() builds.
const vectordb::EmbeddingSpace kSpace{"ollama", "test-embed", 3};

// Waits (at most 20 s) until `done` holds; answers whether it did.
bool eventually(const std::function<bool()>& done) {
    // 400 tries, 50 ms apart, make the 20 s limit. One more check follows the last sleep.
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Skips unless a PostgreSQL server can be run. Otherwise it starts one and opens two ProjectStores
// on separate temporary roots. It creates the shared project "team" on a, attaches b to it by id
// and makes it active on both. Tests write on one store and use eventually() to wait until the
// other sees the change.
class SharedStores : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::PgServer::unavailable()) GTEST_SKIP() << *why;
        // pg_ is optional so the server is only built after the availability check.
        pg_.emplace();
        a_ = open(dir_a_);
        b_ = open(dir_b_);
        auto made = a_->create_shared_project("team", pg_->conninfo());
        ASSERT_TRUE(made) << made.error().text;
        id_ = made->id;
        auto attached = b_->attach_shared_project(pg_->conninfo(), id_);
        ASSERT_TRUE(attached) << attached.error().text;
        EXPECT_EQ(attached->name, "team");
        ASSERT_TRUE(a_->switch_to(id_));
        ASSERT_TRUE(b_->switch_to(id_));
    }

    std::shared_ptr<store::ProjectStore> open(const test::TempDir& dir) {
        auto store =
            store::ProjectStore::open(dir.path(), services::Embedder::ollama_default({}), err_);
        EXPECT_TRUE(store.has_value());
        return store ? *store : nullptr;
    }

    // Adds a note on `store` the way the knowledge module does; answers its id or the failure.
    static Outcome<uint64_t> add(store::ProjectStore& store, std::string text,
                                 std::vector<vectordb::FileRef> refs = {}) {
        // The lambda changes the graph, and its Outcome carries the lambda's return value in
        // `value`. The vector's third coordinate is the text length, so "first note" gives 10.0,
        // which the embedding check below relies on.
        auto added = store.change_graph(store.origin(), "adding", [&](vectordb::Graph& g) {
            return g.add_node({1.0f, 0.5f, static_cast<float>(text.size())}, text, {"t"}, refs, 2,
                              g.add_space(kSpace));
        });
        if (!added) return std::unexpected(added.error());
        return added->value;
    }
    // Looks only at the store's in-memory graph.
    static bool has(const store::ProjectStore& store, uint64_t id) {
        return store.graph()->read()->contains(id);
    }

    // Members are destroyed in reverse order: the stores go first, then err_, the two roots, and
    // the database server last.
    std::optional<test::PgServer> pg_;
    test::TempDir dir_a_, dir_b_;
    std::ostringstream err_;
    std::shared_ptr<store::ProjectStore> a_, b_;
    std::string id_;
};

TEST_F(SharedStores, ChangesOnEitherStoreReachTheOtherAndIdsAreNeverReused) {
    auto first = add(*a_, "first note");
    ASSERT_TRUE(first) << first.error().text;
    auto second = add(*b_, "second note");
    ASSERT_TRUE(second) << second.error().text;
    // Ids are taken from shared numbering, so notes added on the two stores at once still get
    // different ids.
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(eventually([&] { return has(*a_, *second) && has(*b_, *first); }));
    // Links made on one side (the new note to its neighbours and back) arrive whole.
    EXPECT_EQ(b_->graph()->read()->at(*second).linked, std::vector<uint64_t>{*first});
    ASSERT_TRUE(eventually(
        [&] { return a_->graph()->read()->at(*first).linked == std::vector<uint64_t>{*second}; }));
    // The vector and its space travel too.
    EXPECT_EQ(std::vector<float>(b_->graph()->read()->embedding(*first).begin(),
                                 b_->graph()->read()->embedding(*first).end()),
              (std::vector<float>{1.0f, 0.5f, 10.0f}));

    // The newest note deleted, then a new one: locally it would take the freed id again.
    auto removed = b_->change_graph(b_->origin(), "deleting", [&](vectordb::Graph& g) {
        return g.delete_node(*second).has_value();
    });
    ASSERT_TRUE(removed);
    ASSERT_TRUE(eventually([&] { return !has(*a_, *second); }));
    // Deleting the second note also removed it from the first note's links on a.
    EXPECT_TRUE(a_->graph()->read()->at(*first).linked.empty());
    auto third = add(*a_, "third note");
    ASSERT_TRUE(third);
    // Greater, not equal: the shared numbering does not give out the deleted id again.
    EXPECT_GT(*third, *second);

    // Queue changes and their numbering are shared the same way.
    auto t1 = a_->add_task(a_->origin(), "from a", std::nullopt);
    auto t2 = b_->add_task(b_->origin(), "from b", std::nullopt);
    ASSERT_TRUE(t1 && t2);
    EXPECT_NE(t1->value, t2->value);
    // Waits until a sees both tasks.
    ASSERT_TRUE(eventually([&] { return a_->queue().list(true).size() == 2; }));
    // Claims are decided in the database. b takes the oldest task, t1; a's next claim skips it and
    // takes t2.
    auto claimed = b_->start_next_task(b_->origin());
    ASSERT_TRUE(claimed && claimed->value);
    EXPECT_EQ(claimed->value->id, t1->value);
    auto next = a_->start_next_task(a_->origin());
    ASSERT_TRUE(next && next->value);
    EXPECT_EQ(next->value->id, t2->value);  // never the task b holds
    auto none = a_->start_next_task(a_->origin());
    ASSERT_TRUE(none);
    // A successful call with an empty value means no task is left to start.
    EXPECT_FALSE(none->value.has_value());
}

TEST_F(SharedStores, AWriteTheDatabaseDoesNotTakeIsUndoneInMemoryAndRefused) {
    auto kept = add(*a_, "kept");
    ASSERT_TRUE(kept);
    auto task = a_->add_task(a_->origin(), "kept task", std::nullopt);
    ASSERT_TRUE(task);
    size_t nodes = a_->graph()->read()->size();
    auto linked_before = a_->graph()->read()->at(*kept).linked;

    pg_->stop_immediate();
    auto refused = add(*a_, "refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::database_unavailable);
    // The error text states that nothing was written.
    EXPECT_NE(refused.error().text.find("nothing was written"), std::string::npos)
        << refused.error().text;
    // Memory holds what the database holds: no new node, no link added to the old one.
    EXPECT_EQ(a_->graph()->read()->size(), nodes);
    EXPECT_EQ(a_->graph()->read()->at(*kept).linked, linked_before);
    auto refused_task = a_->add_task(a_->origin(), "refused task", std::nullopt);
    ASSERT_FALSE(refused_task);
    EXPECT_EQ(refused_task.error().kind, FailureKind::database_unavailable);
    EXPECT_EQ(a_->queue().list(true).size(), 1u);
    // Reads go on from memory.
    EXPECT_TRUE(has(*a_, *kept));
    auto status = a_->status(id_);
    // The status reports the database link as disconnected, while reads go on from memory.
    ASSERT_TRUE(status && status->database);
    EXPECT_FALSE(status->database->connected);

    pg_->start();
    // Both reconnect by themselves; writes go through again and reach the other side.
    Outcome<uint64_t> later = std::unexpected(Failure{FailureKind::database_unavailable, ""});
    ASSERT_TRUE(eventually([&] {
        later = add(*a_, "after the outage");
        return later.has_value();
    }));
    ASSERT_TRUE(eventually([&] { return has(*b_, *later); }));
    // Exactly one more node: the refused note and the failed retries left nothing behind.
    EXPECT_EQ(b_->graph()->read()->size(), nodes + 1);
    // Only the one task reached b; the refused task was never stored.
    EXPECT_EQ(b_->queue().list(true).size(), 1u);
}

TEST_F(SharedStores, ReferencesUnderTheRootAreStoredRelativeAndShownUnderEachMachinesRoot) {
    test::TempDir checkout_a, checkout_b;
    // Each store has its own checkout root for the same project.
    ASSERT_TRUE(a_->set_project_root(id_, checkout_a.path()));
    ASSERT_TRUE(b_->set_project_root(id_, checkout_b.path()));
    const std::string inside = (checkout_a.path() / "src/main.cpp").string();
    auto added =
        add(*a_, "refs", {{inside, 1, 2, std::string(64, 'a')}, {"/elsewhere/lib.cpp", 3, 4, {}}});
    ASSERT_TRUE(added) << added.error().text;
    // The database keeps the path under a's root relative to that root, and the outside path
    // unchanged; `position` keeps the references in order.
    EXPECT_EQ(pg_->psql("SELECT path FROM ekke_file_refs ORDER BY position"),
              "src/main.cpp\n/elsewhere/lib.cpp\n");
    ASSERT_TRUE(eventually([&] { return has(*b_, *added); }));
    auto refs = b_->graph()->read()->at(*added).file_refs;
    ASSERT_EQ(refs.size(), 2u);
    // b resolves the relative path against its own root, and the hash arrives unchanged.
    EXPECT_EQ(refs[0].path, (checkout_b.path() / "src/main.cpp").string());
    EXPECT_EQ(refs[0].hash, std::string(64, 'a'));
    EXPECT_EQ(refs[1].path, "/elsewhere/lib.cpp");
    // A's own memory still shows its own paths.
    EXPECT_EQ(a_->graph()->read()->at(*added).file_refs[0].path, inside);

    // A relative path and a path that does not exist are both refused as bad input.
    for (const auto& bad : {fs::path("relative/dir"), checkout_a.path() / "missing"})
        EXPECT_EQ(a_->set_project_root(id_, bad).error().kind, FailureKind::bad_input);
}

TEST_F(SharedStores, ProjectOperationsOnASharedProject) {
    ASSERT_TRUE(add(*a_, "note"));
    // Detaching b leaves the data for a.
    auto other = b_->create_project("other");
    ASSERT_TRUE(other);
    // b switches away first. a's refused drop below shows that a store's active project cannot be
    // dropped.
    ASSERT_TRUE(b_->switch_to(other->id));
    ASSERT_TRUE(b_->delete_project(id_));
    // Deleting the shared project on b only detaches b: a's note is still in the database.
    EXPECT_EQ(pg_->psql("SELECT count(*) FROM ekke_nodes"), "1\n");
    // Dropping for everyone asks for the exact name, and not of the active project.
    ASSERT_TRUE(b_->attach_shared_project(pg_->conninfo(), id_));
    // The name must match exactly; "Team" differs in letter case.
    EXPECT_EQ(b_->drop_shared_project(id_, "Team").error().kind, FailureKind::bad_input);
    EXPECT_EQ(a_->drop_shared_project(id_, "team").error().kind, FailureKind::in_use);
    ASSERT_TRUE(b_->drop_shared_project(id_, "team"));
    EXPECT_EQ(pg_->psql("SELECT count(*) FROM ekke_nodes"), "0\n");
    // Dropping removes the project's rows for every machine.
    EXPECT_EQ(pg_->psql("SELECT count(*) FROM ekke_projects"), "0\n");
    // a goes on from memory; its writes are refused, naming the cause.
    auto refused = add(*a_, "after the drop");
    ASSERT_FALSE(refused);
    // a's write fails with not_found, because the project no longer exists in the database.
    EXPECT_EQ(refused.error().kind, FailureKind::not_found);
}

TEST_F(SharedStores, SharingALocalProjectCopiesItAndTheLinkFileIsPrivate) {
    auto local = a_->create_project("local");
    ASSERT_TRUE(local);
    ASSERT_TRUE(a_->switch_to(local->id));
    auto note = add(*a_, "local note");
    ASSERT_TRUE(note);
    ASSERT_TRUE(a_->add_task(a_->origin(), "local task", std::nullopt));
    // Sharing copies the local note and task into the database.
    auto shared = a_->share_project(local->id, pg_->conninfo());
    ASSERT_TRUE(shared) << shared.error().text;
    fs::path link = dir_a_.path() / "projects" / local->id / "database.json";
    // The link file in the project's directory is readable and writable by its owner only.
    EXPECT_EQ(fs::status(link).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Writes now go to the database, where another machine finds them.
    ASSERT_TRUE(add(*a_, "shared note"));
    ASSERT_TRUE(b_->attach_shared_project(pg_->conninfo(), local->id));
    ASSERT_TRUE(b_->switch_to(local->id));
    // b sees both notes: the one copied when the project was shared and the one written after.
    EXPECT_EQ(b_->graph()->read()->size(), 2u);
    EXPECT_EQ(b_->queue().list(true).size(), 1u);
    EXPECT_TRUE(has(*b_, *note));
}

TEST(SharedRoutes, SettingUpASharedProjectIsForLocalCallersOnly) {
    test::TestService svc;
    // Dispatching to the router directly lets each request use a non-loopback peer address.
    http::Router api = api::routes(svc.state());
    struct Case {
        std::string path, body;
    };
    const Case cases[] = {
        {"/projects", R"({"name":"x","database":"host=/nowhere dbname=x"})"},
        {"/projects/attach", R"({"database":"host=/nowhere dbname=x","project":"p"})"},
        {"/projects/p/share", R"({"database":"host=/nowhere dbname=x"})"},
        {"/projects/p/root", R"({"path":"/tmp"})"},
        {"/projects/p/drop-shared", R"({"name":"x"})"},
    };
    // Every shared-project setup route refuses the remote peer with the same 403 text, even with a
    // well-formed body.
    for (const auto& c : cases) {
        http::Request req;
        req.method = "POST";
        req.path = c.path;
        req.headers = {{"Content-Type", "application/json"}};
        req.peer = {"192.168.1.20", 50000};
        req.body = c.body;
        auto answer = api.dispatch(req);
        EXPECT_EQ(answer.status, 403u) << c.path;
        EXPECT_EQ(answer.body, "shared projects can only be set up locally") << c.path;
    }
    // None of the refused calls added a project to the manifest.
    EXPECT_EQ(svc.state().manifest->read()->projects.size(), 0u);
}

}  // namespace
}  // namespace ekke
