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

// Dot product alone, for rows whose norm is already known: half the arithmetic of the
// full cosine, so the scan stays limited by memory rather than by the multiply units.
template <class V>
[[gnu::always_inline]] inline float dot_kernel(const float* a, const float* b, size_t n) {
    constexpr size_t L = sizeof(V) / sizeof(float);
    V d0 = {}, d1 = {}, d2 = {}, d3 = {};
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
    }
    V dv = (d0 + d1) + (d2 + d3);
    float td[L];
    std::memcpy(td, &dv, sizeof(V));
    for (size_t w = L / 2; w > 0; w /= 2)
        for (size_t j = 0; j < w; ++j) td[j] += td[j + w];
    float dot = td[0];
    for (; i < n; ++i) dot += a[i] * b[i];
    return dot;
}

template <class V>
[[gnu::always_inline]] inline void dot_rows_kernel(const float* q, const float* rows, size_t stride,
                                                   size_t n, size_t count, float* out) {
    for (size_t r = 0; r < count; ++r) out[r] = dot_kernel<V>(q, rows + r * stride, n);
}

float cosine_baseline(const float* a, const float* b, size_t n) {
    return cosine_kernel<F128>(a, b, n);
}
void dot_rows_baseline(const float* q, const float* rows, size_t stride, size_t n, size_t count,
                       float* out) {
    dot_rows_kernel<F128>(q, rows, stride, n, count, out);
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
__attribute__((target("arch=x86-64-v3"))) void dot_rows_avx2(const float* q, const float* rows,
                                                             size_t stride, size_t n, size_t count,
                                                             float* out) {
    dot_rows_kernel<F256>(q, rows, stride, n, count, out);
}
__attribute__((target("arch=x86-64-v4"))) void dot_rows_avx512(const float* q, const float* rows,
                                                               size_t stride, size_t n,
                                                               size_t count, float* out) {
    dot_rows_kernel<F512>(q, rows, stride, n, count, out);
}

using Kernel = float (*)(const float*, const float*, size_t);
using RowsKernel = void (*)(const float*, const float*, size_t, size_t, size_t, float*);

int cpu_level() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return 4;
    if (__builtin_cpu_supports("x86-64-v3")) return 3;
    return 1;
}
// The widest kernels the CPU runs, picked once.
const int level = cpu_level();
const Kernel kernel = level == 4 ? cosine_avx512 : level == 3 ? cosine_avx2 : cosine_baseline;
const RowsKernel rows_kernel = level == 4   ? dot_rows_avx512
                               : level == 3 ? dot_rows_avx2
                                            : dot_rows_baseline;
#else
constexpr auto kernel = cosine_baseline;
constexpr auto rows_kernel = dot_rows_baseline;
#endif

}  // namespace

float cosine_similarity(const float* a, const float* b, size_t n) {
    return kernel(a, b, n);
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    assert(b.size() >= a.size());
    return kernel(a.data(), b.data(), a.size());
}

float vector_norm(const float* a, size_t n) {
    float sum = 0;
    rows_kernel(a, a, 0, n, 1, &sum);
    return std::sqrt(sum);
}

void dot_rows(const float* query, const float* rows, size_t stride, size_t n, size_t count,
              float* out) {
    rows_kernel(query, rows, stride, n, count, out);
}

}  // namespace ekke::vectordb
