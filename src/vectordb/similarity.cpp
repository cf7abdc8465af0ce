#include "vectordb/similarity.hpp"

#include <cassert>
#include <cmath>
#include <cstring>

namespace ekke::vectordb {
namespace {

// The hot loop of every search: one pass over contiguous floats with three running sums,
// no branches inside the loop and no allocation. Each sum is split into four independent
// vector accumulators of the target's native register width, so the loop is limited by
// loads rather than by the latency of one long chain of additions, and the compiler never
// has to reassociate a single running sum (which strict IEEE semantics forbid).
typedef float F128 __attribute__((vector_size(16)));
typedef float F256 __attribute__((vector_size(32)));
typedef float F512 __attribute__((vector_size(64)));

template <class V>
[[gnu::always_inline]] inline float cosine_kernel(const float* a, const float* b, size_t n) {
    constexpr size_t L = sizeof(V) / sizeof(float);
    V d0 = {}, d1 = {}, d2 = {}, d3 = {};
    V x0 = {}, x1 = {}, x2 = {}, x3 = {};
    V y0 = {}, y1 = {}, y2 = {}, y3 = {};
    size_t i = 0;
    for (; i + 4 * L <= n; i += 4 * L) {
        V a0, a1, a2, a3, b0, b1, b2, b3;
        std::memcpy(&a0, a + i, sizeof(V));
        std::memcpy(&a1, a + i + L, sizeof(V));
        std::memcpy(&a2, a + i + 2 * L, sizeof(V));
        std::memcpy(&a3, a + i + 3 * L, sizeof(V));
        std::memcpy(&b0, b + i, sizeof(V));
        std::memcpy(&b1, b + i + L, sizeof(V));
        std::memcpy(&b2, b + i + 2 * L, sizeof(V));
        std::memcpy(&b3, b + i + 3 * L, sizeof(V));
        d0 += a0 * b0;
        d1 += a1 * b1;
        d2 += a2 * b2;
        d3 += a3 * b3;
        x0 += a0 * a0;
        x1 += a1 * a1;
        x2 += a2 * a2;
        x3 += a3 * a3;
        y0 += b0 * b0;
        y1 += b1 * b1;
        y2 += b2 * b2;
        y3 += b3 * b3;
    }
    V dv = (d0 + d1) + (d2 + d3);
    V xv = (x0 + x1) + (x2 + x3);
    V yv = (y0 + y1) + (y2 + y3);
    // Pairwise (tree) reduction of the lanes: short dependency chains.
    float td[L], tx[L], ty[L];
    std::memcpy(td, &dv, sizeof(V));
    std::memcpy(tx, &xv, sizeof(V));
    std::memcpy(ty, &yv, sizeof(V));
    for (size_t w = L / 2; w > 0; w /= 2) {
        for (size_t j = 0; j < w; ++j) {
            td[j] += td[j + w];
            tx[j] += tx[j + w];
            ty[j] += ty[j + w];
        }
    }
    float dot = td[0], sa = tx[0], sb = ty[0];
    for (; i < n; ++i) {
        dot += a[i] * b[i];
        sa += a[i] * a[i];
        sb += b[i] * b[i];
    }
    return dot / (std::sqrt(sa) * std::sqrt(sb) + 1e-8f);
}

float cosine_baseline(const float* a, const float* b, size_t n) {
    return cosine_kernel<F128>(a, b, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("arch=x86-64-v3"))) float cosine_avx2(const float* a, const float* b,
                                                            size_t n) {
    return cosine_kernel<F256>(a, b, n);
}
__attribute__((target("arch=x86-64-v4"))) float cosine_avx512(const float* a, const float* b,
                                                              size_t n) {
    return cosine_kernel<F512>(a, b, n);
}

using Kernel = float (*)(const float*, const float*, size_t);

// Picks the widest kernel the CPU runs, once.
Kernel pick_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return cosine_avx512;
    if (__builtin_cpu_supports("x86-64-v3")) return cosine_avx2;
    return cosine_baseline;
}
const Kernel kernel = pick_kernel();
#else
constexpr auto kernel = cosine_baseline;
#endif

}  // namespace

float cosine_similarity(const float* a, const float* b, size_t n) {
    return kernel(a, b, n);
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    assert(b.size() >= a.size());
    return kernel(a.data(), b.data(), a.size());
}

}  // namespace ekke::vectordb
