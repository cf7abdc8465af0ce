#!/usr/bin/env bash
# Builds and runs every benchmark; each figure is printed next to its floor measured in
# the same run. Everything talks to loopback only; where possible (root) it all runs in a
# private network namespace, so the fixed service port cannot clash with anything.
#
#   bash bench/run.sh            # all
#   bash bench/run.sh scan file  # only the named in-process groups (scan, keyword, file, service, refs, reembed, backup, transfer, shared, mcp, hung, large-add)
#   bash bench/run.sh startup    # exec to ready line and a project switch at 100k x 1,024
#   bash bench/run.sh large      # the same, plus search, add and reload, at 2.3 GB and 4.5 GB
#                                # (needs about 12 GB of disk and 10 GB of memory)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEKKE_BUILD_BENCH=ON -DEKKE_BUILD_TESTS=ON >/dev/null
targets=(ekke_bench ekke ekke_make_graph)
# Named in-process groups need only the benchmark binary.
case "${1:-}" in
    "" | startup | large) ;;
    *) targets=(ekke_bench) ;;
esac
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null

run() {
    if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
        unshare -n bash -c 'ip link set lo up; "$@"' bash "$@"
    else
        "$@"
    fi
}

case "${1:-}" in
    startup) run bash bench/startup.sh "$build"; exit ;;
    large) run bash bench/startup.sh "$build" large; exit ;;
esac
run "$build/bench/ekke_bench" "$@"
if [ $# = 0 ]; then
    run bash bench/startup.sh "$build"
    run bash bench/http_throughput.sh "$build/ekke"
fi
