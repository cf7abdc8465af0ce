// Re-embedding a project in the background: every note ends in exactly one space with its
// links kept, a failing provider is retried and then stops the job without losing work, a
// job can be cancelled and resumed (also after a restart), and a project switch ends it
// without writing into the other project.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_embedding.hpp"
#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"
#include "test_service.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

constexpr uint64_t kNotes = 2000;

std::string text_of(uint64_t id) {
    return "note " + std::to_string(id) + " about topic " + std::to_string(id % 37);
}

// A project of kNotes notes from before models were recorded: unknown origin, each linked
// to the next two.
void old_project(const fs::path& root) {
    test::one_active_project(root);
    vectordb::Graph g;
    for (uint64_t id = 1; id <= kNotes; ++id) {
        vectordb::Node n{id, fake::text_embedding(text_of(id), 16), text_of(id), {"knowledge"}};
        for (uint64_t other : {id + 1, id + 2})
            if (other <= kNotes) n.linked.push_back(other);
        g.put(std::move(n));
    }
    ASSERT_TRUE(g.save_db(root / "projects/p1/vectordb.bin"));
}

struct ReembedTest : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;
    knowledge::ReembedOptions options{32, 4, std::chrono::milliseconds(60'000), 2,
                                      std::chrono::milliseconds(1)};

    void start(std::function<void(const fs::path&)> prepare = old_project) {
        svc =
            std::make_unique<test::TestService>(std::move(prepare), [this](app::ServiceConfig& c) {
                c.endpoints.ollama_base = ollama.base_url();
                c.reembed = options;
            });
        port = svc->port();
    }
    void restart() {
        test::TempDir keep;
        fs::copy(svc->root() / "projects", keep.path() / "projects", fs::copy_options::recursive);
        svc.reset();
        start([&](const fs::path& r) {
            fs::copy(keep.path() / "projects", r / "projects", fs::copy_options::recursive);
        });
    }
    json status() { return http_request(port, "GET", "/api/vector-db/reembed").json(); }
    // Waits (boundedly) for the job to leave "running" and answers its status.
    json finished() {
        svc->state().reembed->wait();
        return status();
    }
    size_t in_ollama_space() {
        auto g = svc->state().graph->read();
        size_t n = 0;
        for (const auto& [id, node] : g->nodes())
            if (const auto* s = g->space(g->space_of(node)))
                n += s->provider == "ollama" && s->dim == fake::default_embedding_dims;
        return n;
    }
    void expect_links_kept() {
        auto g = svc->state().graph->read();
        ASSERT_EQ(g->size(), kNotes);
        for (uint64_t id = 1; id <= kNotes; ++id) {
            std::vector<uint64_t> want;
            for (uint64_t other : {id + 1, id + 2})
                if (other <= kNotes) want.push_back(other);
            ASSERT_EQ(g->at(id).linked, want) << id;
            ASSERT_EQ(g->at(id).context, text_of(id));
        }
    }
};

// The whole project moves into the active model's space, once, with its links; the saved
// files say so after a restart; a second job finds nothing to do.
TEST_F(ReembedTest, MovesEveryNoteIntoTheActiveSpaceOnceAndKeepsTheLinks) {
    start();
    json idle = status();
    EXPECT_EQ(idle["state"], "idle");
    EXPECT_EQ(idle["total"], kNotes);
    // The model server fails one call, then answers again: the job retries and goes on.
    ollama.server().push_reply_once("/api/embeddings",
                                    fake::Reply::json({{"error", "overloaded"}}, 503));
    auto started = http_request(port, "POST", "/api/vector-db/reembed");
    ASSERT_EQ(started.status, 202u) << started.body;
    json done = finished();
    EXPECT_EQ(done["state"], "done") << done;
    EXPECT_EQ(done["done"], kNotes);
    EXPECT_EQ(done["failed"], 0);
    EXPECT_EQ(ollama.requests_to("/api/embeddings").size(), kNotes + 1) << "one retry";
    EXPECT_EQ(in_ollama_space(), kNotes);
    expect_links_kept();
    restart();
    EXPECT_EQ(in_ollama_space(), kNotes);
    expect_links_kept();
    EXPECT_EQ(status()["total"], 0);
    ASSERT_EQ(http_request(port, "POST", "/api/vector-db/reembed").status, 202u);
    EXPECT_EQ(finished()["done"], 0);
}

// A provider that keeps failing on one note: retried a bounded number of times, then the
// job stops as failed with the error. The batches before it are kept, saved, and a job
// started after a restart goes on from there.
TEST_F(ReembedTest, AFailingProviderStopsTheJobAndALaterJobResumes) {
    start();
    ollama.fail_prompt(text_of(100));
    ASSERT_EQ(http_request(port, "POST", "/api/vector-db/reembed").status, 202u);
    json failed = finished();
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_NE(failed["last_error"].get<std::string>().find("fake failure"), std::string::npos)
        << failed;
    EXPECT_EQ(failed["done"], 96) << "three whole batches of 32 before note 100's";
    EXPECT_EQ(in_ollama_space(), 96u);
    size_t asked_for_100 = 0;
    for (const auto& r : ollama.requests_to("/api/embeddings"))
        asked_for_100 += r.json()["prompt"] == text_of(100);
    EXPECT_EQ(asked_for_100, 3u) << "tried once and retried twice";

    restart();
    EXPECT_EQ(in_ollama_space(), 96u);
    EXPECT_EQ(status()["total"], kNotes - 96);
    ollama.fail_prompt(text_of(100), false);
    ASSERT_EQ(http_request(port, "POST", "/api/vector-db/reembed").status, 202u);
    json done = finished();
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["done"], kNotes - 96);
    EXPECT_EQ(in_ollama_space(), kNotes);
    expect_links_kept();
}

// Cancelling a job that waits on a failing provider ends it at once as cancelled; a
// second start while one runs is refused; a project switch ends a job without writing
// into the project switched to.
TEST_F(ReembedTest, CancelAndProjectSwitchEndTheJob) {
    options.retries = 1000;
    options.first_backoff = std::chrono::milliseconds(20);
    start();
    ollama.fail_prompt(text_of(1));
    ASSERT_EQ(http_request(port, "POST", "/api/vector-db/reembed").status, 202u);
    EXPECT_EQ(http_request(port, "POST", "/api/vector-db/reembed").status, 409u);
    auto cancelled = http_request(port, "DELETE", "/api/vector-db/reembed");
    EXPECT_EQ(cancelled.status, 200u);
    EXPECT_EQ(finished()["state"], "cancelled");
    EXPECT_EQ(http_request(port, "DELETE", "/api/vector-db/reembed").status, 409u);

    auto other = http_json(port, "POST", "/api/projects", {{"name", "other"}}).json();
    ASSERT_EQ(http_request(port, "POST", "/api/vector-db/reembed").status, 202u);
    ASSERT_EQ(
        http_request(port, "POST", "/api/projects/" + other["id"].get<std::string>() + "/switch")
            .status,
        200u);
    ollama.fail_prompt(text_of(1), false);  // the job's next attempt succeeds, too late
    json ended = finished();
    EXPECT_EQ(ended["state"], "cancelled") << ended;
    EXPECT_TRUE(svc->state().graph->read()->empty()) << "nothing written into the other project";
    auto p1 = vectordb::load_graph_files(svc->root() / "projects/p1/vectordb.bin",
                                         svc->root() / "projects/p1/vectordb.spaces");
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->size(), kNotes);
}

}  // namespace
}  // namespace ekke
