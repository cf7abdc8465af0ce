#pragma once
// Shared pieces of the benchmarks: a synthetic graph, timing, and the report lines.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vectordb/graph.hpp"

namespace ekke::bench {

constexpr size_t kDim = 1024;

inline std::vector<float> random_vector(std::mt19937& rng, size_t dim = kDim) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(dim);
    for (auto& x : v) x = dist(rng);
    return v;
}

// `n` random nodes of length kDim, chained in tens and each linked to five others; their
// vectors are in `space`.
inline void fill_graph(vectordb::Graph& g, size_t n, uint64_t seed = 42,
                       vectordb::SpaceId space = vectordb::kUnknownSpace) {
    std::mt19937 rng(seed);
    for (uint64_t id = 1; id <= n; ++id) {
        vectordb::Node node;
        node.id = id;
        node.embed = random_vector(rng);
        node.context = "chunk " + std::to_string(id) + " of a synthetic knowledge text";
        node.topics = {"knowledge"};
        if (id % 10 != 1) node.prev = id - 1;
        if (id % 10 != 0 && id < n) node.next = id + 1;
        for (uint64_t k = 1; k <= 5; ++k) node.linked.push_back((id * 7919 + k * 104729) % n + 1);
        g.put(std::move(node), space);
    }
}

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds per run of `fn`: up to `runs` runs, stopping early after `budget_s`.
inline std::vector<double> time_runs(size_t runs, double budget_s,
                                     const std::function<void()>& fn) {
    std::vector<double> out;
    double start = now_s();
    for (size_t i = 0; i < runs && (i < 3 || now_s() - start < budget_s); ++i) {
        double t0 = now_s();
        fn();
        out.push_back(now_s() - t0);
    }
    return out;
}

inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i =
        std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}
inline double median(const std::vector<double>& v) {
    return quantile(v, 0.5);
}

// One report line: the figure, its floor, and the ratio figure/floor.
inline void report(const std::string& what, const std::string& figure, const std::string& floor,
                   const std::string& ratio) {
    std::printf("%-44s %-26s %-40s %s\n", what.c_str(), figure.c_str(), floor.c_str(),
                ratio.c_str());
    std::fflush(stdout);
}

inline std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

void scan_benchmarks();
// Search by words next to the vector scan at 10k and 100k nodes.
void keyword_benchmarks();
void file_benchmarks();
// One read() of the whole file into fresh memory, in milliseconds, on standard output.
void print_read_ms(const std::string& file);
void service_benchmarks();
void mcp_benchmarks();
void large_add_benchmarks();
void refs_benchmarks();
// The dashboard's reference checks in a fresh process, `threads` at once, over the files in `dir`.
void refs_rss(const std::string& dir, int threads);
// Cheap routes while model calls hang (also part of service_benchmarks).
void hung_model_benchmarks();
// A whole project re-embedded in the background against a 5 ms model server.
void reembed_benchmarks();
// The same at 100k x 1,024 (minutes; saves of 427 MB every 30 s).
void reembed_large_benchmarks();
// A backup of a 100k x 1,024 project and its restore.
void backup_benchmarks();
// Export and import of a 100k x 1,024 project (throughput, peak memory).
void transfer_benchmarks();
// A shared (PostgreSQL) project at 100k x 1,024: add-node next to the file backend, load
// next to the graph file, change propagation between two stores, and competing claims.
void shared_benchmarks();
// Loads `file` and reports the resident memory it added (run in a fresh process).
void rss_after_load(const std::string& file);

}  // namespace ekke::bench
