#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (ASan + UBSan, and the thread-safety
# analysis as errors), replays each seed corpus, then fuzzes each target for a bounded time.
#
#   bash fuzz/run.sh                 # 30 s per target
#   FUZZ_SECONDS=600 bash fuzz/run.sh graph_file   # one target, longer
#
# FUZZ_SECONDS (default 30) bounds each target's run; FUZZ_RUNS, when set, bounds it by
# executions instead. FUZZ_JOBS (default 1) runs that many fuzzing processes per target.
# FUZZ_SEED (default 1) fixes libFuzzer's random seed, so a run explores the same inputs in
# the same order each time and a finding can be reproduced; set it to 0 for a fresh seed.
# New inputs go to build/fuzz/corpus/<target>; crashes to build/fuzz/artifacts/. A crash
# ends the script with a failure; turn its input into fuzz/corpus/<target>/crash-<what>
# once the bug is fixed.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build/fuzz}"
seconds="${FUZZ_SECONDS:-30}"
jobs="${FUZZ_JOBS:-1}"
seed="${FUZZ_SEED:-1}"
all_targets=(graph_file file_refs request_bodies mcp_messages http_requests)
targets=("${@:-${all_targets[@]}}")

# Largest input per target: graph files and HTTP requests get room for several records;
# JSON inputs stay small enough to run fast but deep enough to nest far.
max_len() {
    case "$1" in
        graph_file) echo 16384 ;;
        http_requests) echo 8192 ;;
        *) echo 16384 ;;
    esac
}

# The targets link the whole service library, so this build also checks the lock
# annotations of every file in src/ (main.cpp only starts the service and holds no lock).
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
    -DEKKE_FUZZ=ON -DEKKE_THREAD_SAFETY=ON -DEKKE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/artifacts"
cd "$build"  # -jobs writes its fuzz-<n>.log files here
for t in "${targets[@]}"; do
    bin="$build/fuzz/fuzz_$t"
    seeds="$repo/fuzz/corpus/$t"
    work="$build/corpus/$t"
    mkdir -p "$work"
    echo "== $t: replaying $(ls "$seeds" | wc -l) seed inputs"
    "$bin" -runs=0 "$seeds"
    limit=(-max_total_time="$seconds")
    [[ -n "${FUZZ_RUNS:-}" ]] && limit=(-runs="$FUZZ_RUNS")
    echo "== $t: fuzzing (${limit[*]}, $jobs job(s))"
    if ((jobs > 1)); then
        "$bin" "${limit[@]}" -max_len="$(max_len "$t")" -seed="$seed" -timeout=10 -rss_limit_mb=4096 \
            -jobs="$jobs" -workers="$jobs" -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
            "$work" "$seeds"
    else
        "$bin" "${limit[@]}" -max_len="$(max_len "$t")" -seed="$seed" -timeout=10 -rss_limit_mb=4096 \
            -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 "$work" "$seeds"
    fi
done
echo "== fuzzing passed: ${targets[*]}"
