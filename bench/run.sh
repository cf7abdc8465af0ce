#!/usr/bin/env bash
# Builds and runs every benchmark; each figure is printed next to its floor measured in
# the same run. Everything talks to loopback only; where possible (root) it all runs in a
# private network namespace, so the fixed service port cannot clash with anything.
#
#   bash bench/run.sh            # all
#   bash bench/run.sh scan file  # only the named in-process groups (scan, file, service, mcp, hung)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEKKE_BUILD_BENCH=ON -DEKKE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target ekke_bench ekke >/dev/null

run() {
    if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
        unshare -n bash -c 'ip link set lo up; "$@"' bash "$@"
    else
        "$@"
    fi
}

run "$build/bench/ekke_bench" "$@"
if [ $# = 0 ]; then
    run bash bench/http_throughput.sh "$build/ekke"
fi
