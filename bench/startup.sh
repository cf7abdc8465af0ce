#!/usr/bin/env bash
# What a user waits for with a large memory: the real binary from exec to its ready line
# (with its peak resident memory), and a project switch into the large project, each next
# to one read() of the same file. With "large", graphs past 2 GiB and 4 GiB are also
# searched, added to and reloaded, checking that nothing is lost.
# Usage: startup.sh <build dir> [large]   (port 47821 and 11434 must be free: run.sh gives
# it a private network namespace)
set -euo pipefail
build=$(realpath "$1")
large=${2:-}
ekke="$build/ekke" make_graph="$build/bench/ekke_make_graph" bench="$build/bench/ekke_bench"
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/var/tmp}/ekke-startup-XXXXXX")
ekke_pid="" ollama_pid=""
cleanup() {
    [ -n "$ekke_pid" ] && kill "$ekke_pid" 2>/dev/null || true
    [ -n "$ollama_pid" ] && kill "$ollama_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
api=http://127.0.0.1:47821/api
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

node "$repo/tests/e2e/mcp_sdk/fake_ollama.mjs" 11434 1024 >"$work/ollama.log" 2>&1 &
ollama_pid=$!
for _ in $(seq 1 200); do grep -q ready "$work/ollama.log" 2>/dev/null && break; sleep 0.05; done

# Starts the service in $work/data; sets ready_ms to the milliseconds to its ready line.
start() {
    : >"$work/ekke.log"
    local t0; t0=$(date +%s%N)
    (cd "$work/data" && exec "$ekke" >"$work/ekke.log" 2>"$work/ekke.err") &
    ekke_pid=$!
    for _ in $(seq 1 60000); do
        grep -q "API server ready" "$work/ekke.log" 2>/dev/null && break
        kill -0 "$ekke_pid" 2>/dev/null || { echo "ekke exited:" >&2; cat "$work/ekke.err" >&2; exit 1; }
        sleep 0.002
    done
    ready_ms=$(ms_since "$t0")
}
stop() { kill "$ekke_pid"; wait "$ekke_pid" 2>/dev/null || true; ekke_pid=""; }
peak_mib() { awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$ekke_pid/status"; }
nodes() { curl -s "$api/dashboard/overview" | sed -n 's/.*"nodes":\([0-9]*\).*/\1/p'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
row() { printf "%-44s %-26s %-40s %s\n" "$@"; }

measure() {  # nodes
    local n=$1
    rm -rf "$work/data"
    "$make_graph" "$work/data" "$n" 1024 >/dev/null
    local file="$work/data/projects/big/vectordb.bin"
    local bytes; bytes=$(stat -c %s "$file")
    local embed_mib=$(( n * 1024 * 4 / 1048576 ))
    local label; label="$(awk -v b="$bytes" 'BEGIN {printf "%.2f GB", b / 1e9}')"
    local read_ms; read_ms=$("$bench" read "$file")

    local ready=() peaks=()
    for _ in 1 2 3; do
        start
        ready+=("$ready_ms")
        peaks+=("$(peak_mib)")
        [ "$(nodes)" = "$n" ] || { echo "start-up at $label: expected $n nodes, got $(nodes)"; exit 1; }
        stop
    done
    local r; r=$(printf '%s\n' "${ready[@]}" | median)
    local p; p=$(printf '%s\n' "${peaks[@]}" | median)
    row "exec to ready, $n x 1024 ($label)" "$r ms" "one read() $read_ms ms" \
        "$(awk -v a="$r" -v b="$read_ms" 'BEGIN {printf "%.2fx", a / b}')"
    row "peak resident at start-up, $n x 1024" "$p MiB" "raw embedding bytes $embed_mib MiB" \
        "$(awk -v a="$p" -v b="$embed_mib" 'BEGIN {printf "%.2fx", a / b}')"

    start
    local other; other=$(curl -s -X POST "$api/projects" -H 'content-type: application/json' -d '{"name":"other"}' |
        sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
    local switches=()
    for _ in 1 2 3; do
        curl -sf -X POST "$api/projects/$other/switch" >/dev/null
        local t0; t0=$(date +%s%N)
        curl -sf -X POST "$api/projects/big/switch" >/dev/null
        switches+=("$(ms_since "$t0")")
    done
    local s; s=$(printf '%s\n' "${switches[@]}" | median)
    row "switch into the project, $n x 1024" "$s ms" "one read() $read_ms ms" \
        "$(awk -v a="$s" -v b="$read_ms" 'BEGIN {printf "%.2fx", a / b}')"

    if [ -n "$large" ]; then
        local t0; t0=$(date +%s%N)
        local hits; hits=$(curl -sf -X POST "$api/vector-db/search" -H 'content-type: application/json' \
            -d '{"query":"chunk about module 7","k":10}' | grep -o '"id":' | wc -l)
        row "search k=10 at $label" "$(ms_since "$t0") ms" "$hits hits" ""
        t0=$(date +%s%N)
        curl -sf -X POST "$api/vector-db/add-node" -H 'content-type: application/json' \
            -d '{"context":"added past the size limit"}' >/dev/null
        row "add-node (saves the whole file) at $label" "$(ms_since "$t0") ms" "" ""
        stop
        start
        local after; after=$(nodes)
        [ "$after" = "$((n + 1))" ] || { echo "reload at $label: expected $((n + 1)) nodes, got $after"; exit 1; }
        row "reload after the add at $label" "$after nodes" "expected $((n + 1))" "ok"
    fi
    stop
}

if [ -n "$large" ]; then
    measure 528000   # about 2.3 GB
    measure 1034000  # about 4.5 GB, past 2^32 bytes
else
    measure 100000
fi
