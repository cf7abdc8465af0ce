#pragma once
// A small pool of threads, one per core beyond the first, that splits CPU-bound jobs
// (the similarity scan, decoding a graph) into parts. The calling thread works on the job
// too and takes any part no pool thread has started, so a job never waits for a busy
// pool: with every pool thread occupied it simply runs on the caller alone.
#include <cstddef>
#include <utility>

namespace ekke::work_pool {

// How many threads may work on one job: the pool's threads plus the caller (at least 1).
size_t width();

// Runs fn(ctx, i) for every i in [0, parts) and returns when all have finished. `fn` must
// not throw. Parts run concurrently with each other.
void run(size_t parts, void (*fn)(void* ctx, size_t part), void* ctx);

// run() with any callable taking the part index.
template <class F>
void run(size_t parts, F&& f) {
    run(
        parts,
        [](void* ctx, size_t part) { (*static_cast<std::remove_reference_t<F>*>(ctx))(part); },
        static_cast<void*>(&f));
}

}  // namespace ekke::work_pool
