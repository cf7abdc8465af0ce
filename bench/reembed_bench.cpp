// Re-embedding a whole project in the background against a fake model server that takes
// 5 ms per embedding: notes per second, next to the floor set by the model server alone
// (notes x 5 ms / calls at once), so the share of time spent outside the embedder shows;
// and the bytes the job's saves wrote.
#include <sys/stat.h>

#include <filesystem>

#include "common.hpp"
#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "test_service.hpp"

namespace ekke::bench {
namespace {

constexpr auto kCall = std::chrono::milliseconds(5);

void one_size(size_t n) {
    fake::FakeOllama ollama;
    ollama.set_embedding_dims(kDim);
    ollama.set_embedding_delay(kCall);
    knowledge::ReembedOptions options;  // the production pace: batches of 32, 4 calls at once
    test::TestService svc(
        [n](const std::filesystem::path& root) {
            test::one_active_project(root);
            vectordb::Graph g;
            fill_graph(g, n);  // vectors of unknown origin: every note is to do
            if (!g.save_db(root / "projects/p1/vectordb.bin")) std::abort();
        },
        [&](app::ServiceConfig& c) {
            c.endpoints.ollama_base = ollama.base_url();
            c.reembed = options;
        });
    auto db = svc.root() / "projects/p1/vectordb.bin";
    double t0 = now_s();
    auto started = test::http_request(svc.port(), "POST", "/api/vector-db/reembed");
    if (started.status != 202) std::abort();
    svc.state().reembed->wait();
    double wall = now_s() - t0;
    auto status = svc.state().reembed->status(svc.state());
    if (status.state != knowledge::ReembedState::Done || status.done != n) std::abort();
    double floor = static_cast<double>(n) * std::chrono::duration<double>(kCall).count() /
                   static_cast<double>(options.parallel);
    // Saves come every 30 s and once at the end; each rewrites the whole graph file.
    size_t saves = static_cast<size_t>(wall / 30.0) + 1;
    double mb = static_cast<double>(std::filesystem::file_size(db)) / 1e6;
    std::string label = "re-embed " + std::to_string(n / 1000) + "k x 1,024 (5 ms/call)";
    report(label, fmt("%.0f notes/s", static_cast<double>(n) / wall),
           fmt("%.0f notes/s (model server alone)", static_cast<double>(n) / floor),
           fmt("%.0f%% outside the embedder", 100.0 * (wall - floor) / wall));
    report("  bytes written by its saves", fmt("%.0f MB", mb * static_cast<double>(saves)),
           fmt("%.0f MB graph file", mb), fmt("%.0f saves", static_cast<double>(saves)));
}

}  // namespace

void reembed_benchmarks() {
    for (size_t n : {size_t{2000}, size_t{10000}}) one_size(n);
}

void reembed_large_benchmarks() {
    one_size(100000);
}

}  // namespace ekke::bench
