// Search and spread search at 10k and 100k nodes of 1,024 floats, in GB/s of embeddings
// scanned, next to a plain read of the same number of bytes from one contiguous buffer
// on one thread and on all threads (the memory-bandwidth floor of any scan).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common.hpp"
#include "util/work_pool.hpp"

namespace ekke::bench {
namespace {

// Eight floats in one 32-byte GCC vector, so each `+=` on it adds eight lanes at once.
typedef float V8 __attribute__((vector_size(32)));

// Sums n floats with eight independent vector accumulators, 64 floats per pass; e.g. n = 100 takes
// one pass and adds the last 36 one by one.
__attribute__((target("arch=x86-64-v3"))) float sum_avx2(const float* p, size_t n) {
    V8 a[8] = {};
    size_t i = 0;
    for (; i + 64 <= n; i += 64)
        for (size_t j = 0; j < 8; ++j) {
            V8 v;
            // The memcpy loads from a pointer with no alignment promise.
            std::memcpy(&v, p + i + 8 * j, sizeof v);
            a[j] += v;
        }
    // Pairwise folding of the eight accumulators, then of the eight lanes below.
    V8 t = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    float s = 0;
    for (int j = 0; j < 8; ++j) s += t[j];
    for (; i < n; ++i) s += p[i];
    return s;
}

// Every result is stored here so the summing cannot be dropped as unused.
volatile float sink;

double read_floor_gbs(const float* buf, size_t n, size_t threads, size_t runs) {
    auto times = time_runs(runs, 5.0, [&] {
        if (threads == 1) {
            sink = sum_avx2(buf, n);
            return;
        }
        // Room for at most 64 slices, indexed by the worker number p.
        float parts[64] = {};
        work_pool::run(threads, [&](size_t p) {
            // Slice p spans n*p/threads up to n*(p+1)/threads, so slices meet with no gap; n = 10
            // on 3 threads gives 3, 3 and 4 floats.
            parts[p] = sum_avx2(buf + n * p / threads, n * (p + 1) / threads - n * p / threads);
        });
        sink = parts[0] + parts[1];
    });
    // Four bytes per float read, divided by the median run time.
    return double(n) * 4 / median(times) / 1e9;
}

void at_size(size_t nodes, size_t runs) {
    vectordb::Graph g;
    fill_graph(g, nodes);
    std::mt19937 rng(7);
    auto query = random_vector(rng);
    const size_t floats = nodes * kDim;
    const double bytes = double(floats) * 4;

    std::unique_ptr<float, decltype(&std::free)> buf(
        static_cast<float*>(std::aligned_alloc(64, floats * 4)), &std::free);
    for (size_t i = 0; i < floats; ++i) buf.get()[i] = float(i % 97) * 0.01f;
    size_t all = work_pool::width();
    double floor1 = read_floor_gbs(buf.get(), floats, 1, runs);
    double floor_all = read_floor_gbs(buf.get(), floats, all, runs);
    // The buffer is freed before the searches so it holds no memory while they run.
    buf.reset();

    std::string label = std::to_string(nodes / 1000) + "k x 1024";
    std::string floor = fmt("read 1 thread %.1f GB/s", floor1) +
                        fmt(", %.0f threads ", double(all)) + fmt("%.1f GB/s", floor_all);
    size_t hits = 0;
    // Result counts are summed so the searches' answers are used.
    auto search = time_runs(runs, 10.0, [&] { hits += g.graph_search_node(query, 10).size(); });
    double s = median(search);
    report("search k=10, " + label, fmt("%.2f ms ", s * 1e3) + fmt("%.1f GB/s", bytes / s / 1e9),
           floor, fmt("%.0f%% of all-threads floor", 100 * bytes / s / 1e9 / floor_all));
    auto spread =
        time_runs(runs, 10.0, [&] { hits += g.spread_search_node(query, 3, -1.0f, 3).size(); });
    double sp = median(spread);
    report("spread search k=3 n=3, " + label,
           fmt("%.2f ms ", sp * 1e3) + fmt("%.1f GB/s", bytes / sp / 1e9), floor,
           fmt("%.0f%% of all-threads floor", 100 * bytes / sp / 1e9 / floor_all));
    if (hits == 0) std::printf("(no hits?)\n");
}

}  // namespace

void scan_benchmarks() {
    at_size(10'000, 50);
    at_size(100'000, 20);
}

}  // namespace ekke::bench
