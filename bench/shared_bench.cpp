// A project shared through PostgreSQL at 100k x 1,024, each figure next to a floor measured
// in the same run:
//  - add-node: one note, its links scored against the graph under brief read holds and then
//    inserted through the store, as POST /api/vector-db/add-node does (the embedding is
//    given, so no model call is timed); next to the same adds on the file backend, which
//    saves the whole graph file each time;
//  - loading the project from the database (a switch to it) next to loading the graph file;
//  - change propagation: two stores on two data roots in this process, both with the project
//    active; from an add returning on one to the node being in the other's graph, next to a
//    bare NOTIFY between two connections, timed the same way;
//  - claims per second by 4 agents (2 on each store) on 200 and then 2,000 tasks, next to the
//    same claim statement on 4 bare connections, and whether every task was claimed exactly
//    once; at the end, whether both stores hold the same nodes and claims.
// The server is a throwaway one (tests/support/pg_server), reached through a Unix socket.
#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "common.hpp"
#include "knowledge/embedding.hpp"
#include "pg_server.hpp"
#include "store/pg_connection.hpp"
#include "store/project_store.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"
#include "vectordb/chain_links.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kNodes = 100'000;
constexpr size_t kAdds = 200;
constexpr size_t kTasks = 2'000;
constexpr int kAgents = 4;
// How long a change may take to show on the other store before it counts as missed.
constexpr double kSeenWithin = 5.0;
const vectordb::EmbeddingSpace kSpace{"ollama", "bench-model", kDim};

// One note added the way the REST add-node adds it, its embedding given. Answers the new id
// (0 when refused) and, in `store_s`, the time spent in the store's change.
uint64_t add_note(store::ProjectStore& s, std::mt19937& rng, size_t n, double& store_s) {
    std::vector<vectordb::EmbeddedChunk> chunks;
    chunks.push_back({"bench note " + std::to_string(n) + " on the shared backend's write path",
                      random_vector(rng)});
    const std::vector<std::string> topics{"knowledge"};
    const uint64_t link_count = s.chunk_config()->read()->link_count;
    auto origin = s.origin();
    auto links = knowledge::plan_chain_links(*s.graph(), chunks, link_count, kSpace);
    double t0 = now_s();
    auto added = s.change_graph(origin, "adding the node", [&](vectordb::Graph& g) {
        vectordb::SpaceId space = g.add_space(kSpace);
        return vectordb::insert_chunk_chain(g, std::move(chunks), topics, {}, link_count, space,
                                            &links);
    });
    store_s = now_s() - t0;
    if (!added) {
        std::printf("add refused: %s\n", added.error().text.c_str());
        return 0;
    }
    if (!added->saved) std::printf("add not saved: %s\n", added->saved.error().c_str());
    return added->value.empty() ? 0 : added->value.front();
}

struct AddTimes {
    std::vector<double> whole;  // scoring the links and the change
    std::vector<double> store;  // the change alone (with its save or transaction)
};

AddTimes time_adds(store::ProjectStore& s, size_t runs, double budget_s, uint64_t seed) {
    std::mt19937 rng(seed);
    AddTimes out;
    const double start = now_s();
    for (size_t i = 0; i < runs && (i < 3 || now_s() - start < budget_s); ++i) {
        double in_store = 0;
        double t0 = now_s();
        add_note(s, rng, i, in_store);
        out.whole.push_back(now_s() - t0);
        out.store.push_back(in_store);
    }
    return out;
}

// Seconds until `seen()` holds, polled every 100 us; negative when it did not within the bound.
double wait_until(double since, const std::function<bool()>& seen) {
    while (!seen()) {
        if (now_s() - since > kSeenWithin) return -1;
        std::this_thread::sleep_for(100us);
    }
    return now_s() - since;
}

std::string ms(double s) {
    return fmt("%.2f ms", s * 1e3);
}

// Claims per second of the bare claim statement, `kAgents` connections competing for
// `kTasks` rows of a table of its own.
double bare_claims_per_s(const std::string& conninfo) {
    auto setup = store::pg::Connection::open(conninfo);
    if (!setup) return 0;
    for (const char* sql :
         {"DROP TABLE IF EXISTS bench_tasks",
          "CREATE TABLE bench_tasks (id bigint PRIMARY KEY, status text NOT NULL, "
          "position bigint NOT NULL)",
          "CREATE INDEX ON bench_tasks (status, position)",
          "INSERT INTO bench_tasks SELECT g, 'pending', g FROM generate_series(1, 2000) g"})
        if (auto done = setup->exec(sql); !done) {
            std::printf("bare claims: %s\n", done.error().text.c_str());
            return 0;
        }
    std::atomic<size_t> claimed{0};
    std::vector<std::thread> agents;
    const double t0 = now_s();
    for (int k = 0; k < kAgents; ++k)
        agents.emplace_back([&] {
            auto conn = store::pg::Connection::open(conninfo);
            if (!conn) return;
            for (size_t n = 0; n < kTasks + 10 && now_s() - t0 < 60; ++n) {
                if (!conn->exec("BEGIN")) return;
                auto got = conn->exec(
                    "WITH next AS (SELECT id FROM bench_tasks WHERE status = 'pending' "
                    "ORDER BY position, id LIMIT 1 FOR UPDATE SKIP LOCKED) "
                    "UPDATE bench_tasks t SET status = 'in_progress' FROM next "
                    "WHERE t.id = next.id RETURNING t.id");
                if (!got || !conn->exec("COMMIT")) return;
                if (got->size() == 0) return;
                ++claimed;
            }
        });
    for (auto& t : agents) t.join();
    return double(claimed.load()) / (now_s() - t0);
}

// Adds `tasks` tasks on `a`, waits until `b` has them, then lets 4 agents (2 on each store)
// claim until none is left; reports claims per second and whether each task was claimed
// exactly once.
void claim_round(test::PgServer& pg, store::ProjectStore& a, store::ProjectStore& b, size_t tasks,
                 double bare_per_s) {
    const std::string n = std::to_string(tasks);
    uint64_t first = 0;
    double t0 = now_s();
    const size_t pending_before = b.queue().pending_count();
    auto appended = a.append_tasks(a.origin(), [&](const store::TaskQueueInner& q) {
        first = q.next_id;
        std::vector<store::QueueTask> out;
        for (size_t i = 0; i < tasks; ++i) {
            store::QueueTask task;
            task.id = q.next_id + i;
            task.topic = "task " + std::to_string(i);
            task.created_at = store::now_ms();
            out.push_back(std::move(task));
        }
        return out;
    });
    if (!appended) {
        std::printf("append failed: %s\n", appended.error().text.c_str());
        return;
    }
    double on_b =
        wait_until(t0, [&] { return b.queue().pending_count() >= pending_before + tasks; });
    report(n + " tasks appended on A, pending on B", on_b < 0 ? "not within 5 s" : ms(on_b), "",
           "");
    std::vector<std::vector<uint64_t>> claims(kAgents);
    std::atomic<size_t> refused{0};
    std::vector<std::thread> agents;
    t0 = now_s();
    for (int k = 0; k < kAgents; ++k)
        agents.emplace_back([&, k] {
            store::ProjectStore& s = k % 2 == 0 ? a : b;
            for (size_t i = 0; i < tasks + 10 && now_s() - t0 < 120; ++i) {
                auto got = s.start_next_task(s.origin());
                if (!got) {
                    if (refused++ == 0)
                        std::printf("claim refused: %s\n", got.error().text.c_str());
                    continue;
                }
                if (!got->value) return;
                claims[k].push_back(got->value->id);
            }
        });
    for (auto& t : agents) t.join();
    const double claim_s = now_s() - t0;
    size_t total = 0, on_a = 0;
    std::set<uint64_t> distinct;
    for (int k = 0; k < kAgents; ++k) {
        total += claims[k].size();
        if (k % 2 == 0) on_a += claims[k].size();
        distinct.insert(claims[k].begin(), claims[k].end());
    }
    size_t outside = 0;
    for (uint64_t id : distinct)
        if (id < first || id >= first + tasks) ++outside;
    std::string in_db = pg.psql(
        "SELECT count(*) FILTER (WHERE status = 'in_progress') || ' in progress, ' || "
        "count(*) FILTER (WHERE status = 'pending') || ' pending' FROM ekke_tasks",
        "ekke_bench");
    while (!in_db.empty() && (in_db.back() == '\n' || in_db.back() == ' ')) in_db.pop_back();
    const double per_s = double(total) / claim_s;
    report("claims/s, 4 agents on 2 stores, " + n + " tasks",
           fmt("%.0f/s", per_s) + fmt(" (%.2f s)", claim_s),
           fmt("bare claim statement, 4 conns, %.0f/s", bare_per_s),
           fmt("%.3fx; ", per_s / bare_per_s) + std::to_string(on_a) + " on A, " +
               std::to_string(total - on_a) + " on B, " + std::to_string(refused.load()) +
               " refused");
    report("  claimed exactly once", std::to_string(distinct.size() - outside) + " of " + n,
           std::to_string(total - distinct.size()) + " claimed twice, " +
               std::to_string(tasks - (distinct.size() - outside)) + " never, " +
               std::to_string(outside) + " others",
           "db: " + in_db);
}
}  // namespace

void shared_benchmarks() {
    if (auto why = test::PgServer::unavailable()) {
        std::printf("shared: skipped, %s\n", why->c_str());
        return;
    }
    const double group_start = now_s();
    test::PgServer pg;
    pg.create_database("ekke_bench");
    const std::string conninfo = pg.conninfo("ekke_bench");

    // Data root A: one active local project holding the 100k graph.
    test::TempDir root_a, root_b;
    const fs::path project = root_a.path() / "projects/p1";
    const fs::path db = project / "vectordb.bin", spaces = project / "vectordb.spaces";
    fs::create_directories(project);
    files::write_file_atomic(
        root_a.path() / "projects/manifest.json",
        R"({"projects":[{"id":"p1","name":"Shared bench","created_at":1}],"active_id":"p1"})");
    {
        vectordb::Graph g;
        fill_graph(g, kNodes, 42, g.add_space(kSpace));
        if (!vectordb::save_graph_files(g, db, spaces)) std::printf("save failed\n");
    }
    auto opened_a =
        store::ProjectStore::open(root_a.path(), services::Embedder::ollama_default({}), std::cerr);
    if (!opened_a) {
        std::printf("open failed: %s\n", opened_a.error().c_str());
        return;
    }
    auto a = *opened_a;

    // 1. add-node on the file backend first, then the same graph shared.
    AddTimes on_file = time_adds(*a, kAdds, 45.0, 7);
    std::vector<double> file_loads = time_runs(3, 30.0, [&] {
        auto g = vectordb::load_graph_files(db, spaces);
        if (!g) std::printf("graph file load failed\n");
    });
    const size_t shared_nodes = a->graph()->read()->size();
    std::vector<double> file_saves = time_runs(1, 30.0, [&] {
        auto g = a->graph()->read();
        if (!vectordb::save_graph_files(*g, root_a.path() / "copy.bin",
                                        root_a.path() / "copy.spaces"))
            std::printf("save failed\n");
    });
    double t0 = now_s();
    auto shared = a->share_project("p1", conninfo);
    const double share_s = now_s() - t0;
    if (!shared) {
        std::printf("share failed: %s\n", shared.error().text.c_str());
        return;
    }
    report("share 100k x 1024 into the database",
           fmt("%.1f s (", share_s) + std::to_string(shared_nodes) + " nodes, read back too)",
           "saving the graph file, " + ms(median(file_saves)),
           fmt("%.1fx", share_s / median(file_saves)));

    AddTimes on_db = time_adds(*a, kAdds, 60.0, 8);
    report("add-node 100k, shared, median (n=" + std::to_string(on_db.whole.size()) + ")",
           ms(median(on_db.whole)),
           "file backend " + ms(median(on_file.whole)) +
               " (n=" + std::to_string(on_file.whole.size()) + ")",
           fmt("%.2fx", median(on_db.whole) / median(on_file.whole)));
    report("add-node 100k, shared, p99", ms(quantile(on_db.whole, 0.99)),
           "file backend " + ms(quantile(on_file.whole, 0.99)),
           fmt("%.2fx", quantile(on_db.whole, 0.99) / quantile(on_file.whole, 0.99)));
    report("add-node 100k, the store's change, median", ms(median(on_db.store)) + " (transaction)",
           "file backend " + ms(median(on_file.store)) + " (saves the file)",
           fmt("%.3fx", median(on_db.store) / median(on_file.store)));

    // 2. Loading from the database: store B attaches and switches to the project, away to an
    // empty local one and back.
    auto opened_b =
        store::ProjectStore::open(root_b.path(), services::Embedder::ollama_default({}), std::cerr);
    if (!opened_b) {
        std::printf("open failed: %s\n", opened_b.error().c_str());
        return;
    }
    auto b = *opened_b;
    auto attached = b->attach_shared_project(conninfo, "p1");
    auto local = b->create_project("local");
    if (!attached || !local) {
        std::printf("attach failed: %s\n",
                    (attached ? local.error() : attached.error()).text.c_str());
        return;
    }
    std::vector<double> db_loads;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) (void)b->switch_to(local->id);
        t0 = now_s();
        auto switched = b->switch_to("p1");
        db_loads.push_back(now_s() - t0);
        if (!switched) {
            std::printf("switch failed: %s\n", switched.error().text.c_str());
            return;
        }
    }
    const size_t loaded_nodes = b->graph()->read()->size();
    report("load from the database (switch), " + std::to_string(loaded_nodes) + " nodes",
           ms(median(db_loads)) + fmt(" median, first %.0f ms", db_loads[0] * 1e3),
           "loading the graph file, " + ms(median(file_loads)),
           fmt("%.2fx", median(db_loads) / median(file_loads)));
    {
        // What the database alone takes to hand over the vectors, in binary as the load reads them.
        auto conn = store::pg::Connection::open(conninfo);
        std::vector<double> raw;
        if (conn)
            raw = time_runs(3, 60.0, [&] {
                auto rows = conn->exec("SELECT node, space, dim, data FROM ekke_vectors",
                                       std::span<const store::pg::Param>(), true,
                                       store::pg::Millis{120000});
                if (!rows || rows->size() != loaded_nodes) std::printf("vector read failed\n");
            });
        report("  one SELECT of every vector row (binary)", ms(median(raw)),
               "loading the graph file, " + ms(median(file_loads)),
               fmt("%.2fx", median(raw) / median(file_loads)));
    }
    if (loaded_nodes != a->graph()->read()->size())
        std::printf("the stores disagree: %zu nodes on A, %zu on B\n", a->graph()->read()->size(),
                    loaded_nodes);

    // 3. Change propagation from A to B, both active.
    std::vector<double> seen;
    size_t missed = 0;
    {
        std::mt19937 rng(9);
        for (size_t i = 0; i < kAdds && now_s() - group_start < 240; ++i) {
            double in_store = 0;
            uint64_t id = add_note(*a, rng, i, in_store);
            double since = now_s();
            if (id == 0) continue;
            double took = wait_until(since, [&] { return b->graph()->read()->contains(id); });
            if (took < 0)
                ++missed;
            else
                seen.push_back(took);
        }
    }
    std::vector<double> notified;
    {
        auto listener = store::pg::Connection::open(conninfo);
        auto talker = store::pg::Connection::open(conninfo);
        if (listener && talker && listener->exec("LISTEN bench_wake")) {
            std::atomic<size_t> woke{0};
            std::atomic<bool> stop{false};
            std::thread waiting([&] {
                while (!stop.load()) {
                    auto got = listener->wait_notifications(200ms);
                    if (!got) return;
                    woke += got->size();
                }
            });
            for (size_t i = 0; i < kAdds; ++i) {
                size_t before = woke.load();
                if (!talker->exec("NOTIFY bench_wake")) break;
                double took = wait_until(now_s(), [&] { return woke.load() > before; });
                if (took >= 0) notified.push_back(took);
            }
            stop = true;
            waiting.join();
        }
    }
    report("change A -> B visible, median (n=" + std::to_string(seen.size()) + ")",
           ms(median(seen)), "bare NOTIFY, " + ms(median(notified)),
           fmt("%.1fx", median(seen) / median(notified)));
    report("change A -> B visible, p99",
           ms(quantile(seen, 0.99)) + fmt(", max %.2f ms", quantile(seen, 1.0) * 1e3),
           "bare NOTIFY, " + ms(quantile(notified, 0.99)),
           std::to_string(missed) + fmt(" not seen within %.0f s", kSeenWithin));

    // 4. Claims: tasks added on A, then 4 agents (2 per store) take them all; first a small
    // queue, then a larger one (the tasks of the first stay, in progress).
    const double bare = bare_claims_per_s(conninfo);
    claim_round(pg, *a, *b, 200, bare);
    claim_round(pg, *a, *b, kTasks, bare);

    // Both stores hold what the database holds once the feed is read.
    auto agree = [&] {
        return a->graph()->read()->size() == b->graph()->read()->size() &&
               a->queue().counts().in_progress == b->queue().counts().in_progress;
    };
    double agreed = wait_until(now_s(), agree);
    report("the stores agree at the end",
           agreed < 0 ? std::string("no, after 5 s") : "yes, after " + ms(agreed),
           std::to_string(a->graph()->read()->size()) + " / " +
               std::to_string(b->graph()->read()->size()) + " nodes",
           std::to_string(a->queue().counts().in_progress) + " / " +
               std::to_string(b->queue().counts().in_progress) + " tasks in progress");
    std::printf("shared group took %.0f s\n", now_s() - group_start);
}

}  // namespace ekke::bench
