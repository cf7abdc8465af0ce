// Similarity search over graphs of 10k and 100k nodes of dimension 1024, next to a plain
// read of the same embeddings (the memory-bandwidth floor of a linear scan).
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DEKKE_BUILD_BENCH=ON
//   -DEKKE_BUILD_TESTS=OFF cmake --build build-bench -j2 --target ekke_bench &&
//   ./build-bench/bench/ekke_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "vectordb/graph.hpp"
#include "vectordb/similarity.hpp"

namespace {

using ekke::vectordb::Graph;
using ekke::vectordb::Node;

constexpr size_t kDim = 1024;

std::vector<float> random_vector(std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(kDim);
    for (auto& x : v) x = dist(rng);
    return v;
}

// One graph per size, built once and shared by every benchmark of that size.
const Graph& graph_of(size_t n) {
    static std::map<size_t, std::unique_ptr<Graph>> graphs;
    auto& g = graphs[n];
    if (!g) {
        g = std::make_unique<Graph>();
        std::mt19937 rng(42);
        g->nodes.reserve(n);
        for (uint64_t id = 1; id <= n; ++id) {
            Node node;
            node.id = id;
            node.embed = random_vector(rng);
            node.context = "chunk " + std::to_string(id);
            node.topics = {"knowledge"};
            if (id > 1) node.prev = id - 1;
            if (id < n) node.next = id + 1;
            for (uint64_t k = 1; k <= 5; ++k)
                node.linked.push_back((id * 7919 + k * 104729) % n + 1);
            g->nodes.emplace(id, std::move(node));
        }
    }
    return *g;
}

const std::vector<float>& query() {
    static std::mt19937 rng(7);
    static const std::vector<float> q = random_vector(rng);
    return q;
}

void set_bytes(benchmark::State& state, size_t nodes) {
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * nodes * kDim * sizeof(float)));
    state.counters["nodes"] = static_cast<double>(nodes);
}

// XOR of every 32-bit word: the cheapest complete read of the embeddings in the graph's layout.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) uint32_t read_words(
    const float* p, size_t n) {
    uint32_t acc[16] = {};
    for (size_t i = 0; i + 16 <= n; i += 16) {
        for (size_t j = 0; j < 16; ++j) {
            uint32_t w;
            std::memcpy(&w, p + i + j, sizeof w);
            acc[j] ^= w;
        }
    }
    uint32_t r = 0;
    for (uint32_t a : acc) r ^= a;
    return r;
}

void BM_ReadFloor(benchmark::State& state) {
    const Graph& g = graph_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t r = 0;
        for (const auto& [id, node] : g.nodes)
            r ^= read_words(node.embed.data(), node.embed.size());
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, g.nodes.size());
}

void BM_GraphSearch(benchmark::State& state) {
    const Graph& g = graph_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(g.graph_search_node(query(), 10));
    set_bytes(state, g.nodes.size());
}

void BM_SpreadSearch(benchmark::State& state) {
    const Graph& g = graph_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(g.spread_search_node(query(), 3, -1.0f, 3));
    set_bytes(state, g.nodes.size());
}

// One node against the query with both in cache: the kernel's compute ceiling.
void BM_CosineInCache(benchmark::State& state) {
    std::mt19937 rng(1);
    auto a = random_vector(rng);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(ekke::vectordb::cosine_similarity(a.data(), query().data(), kDim));
    }
    set_bytes(state, 1);
}

BENCHMARK(BM_CosineInCache);
BENCHMARK(BM_ReadFloor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpreadSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
