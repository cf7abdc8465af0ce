#!/usr/bin/env bash
# Kills the real binary with SIGKILL in the middle of a re-embedding job while notes are
# being added. After the restart every acknowledged note is served with the links it had,
# every file loads, and a job started again finishes what the first began: in the end
# every note is in the active model's space and nothing is left out of searches.
# Needs ports 47821 and 11434 free and node for the fake Ollama.
# Usage: reembed_crash.sh <ekke-binary>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ekke="$(realpath "$1")"
fake_ollama="$(cd "$(dirname "$0")/mcp_sdk" && pwd)/fake_ollama.mjs"
dir="$(mktemp -d)"
api="http://127.0.0.1:47821/api"
ollama_pid=""
ekke_pid=""
writer_pid=""
cleanup() {
  [[ -n "$writer_pid" ]] && kill "$writer_pid" 2>/dev/null || true
  [[ -n "$ekke_pid" ]] && kill -9 "$ekke_pid" 2>/dev/null
  [[ -n "$ollama_pid" ]] && kill "$ollama_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/data"

start_ekke() {
  (cd "$dir/data" && exec "$ekke" > "$dir/ekke.out" 2> "$dir/ekke.err") &
  ekke_pid=$!
  wait_for_line "$dir/ekke.out" "API server ready at http://localhost:47821/api" "$ekke_pid"
}
post() {  # path json -> prints status
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST -H 'Content-Type: application/json' -d "$2" "$api$1" || true
}
kill_ekke() {
  kill -9 "$ekke_pid"
  wait "$ekke_pid" 2>/dev/null || true
}

# Each embedding takes 20 ms, so the job below runs for seconds, not milliseconds.
node "$fake_ollama" 11434 64 20 > "$dir/ollama.log" 2>&1 &
ollama_pid=$!
wait_for_line "$dir/ollama.log" "ready" "$ollama_pid"

start_ekke
id=$(curl -s --max-time 10 -X POST -H 'Content-Type: application/json' -d '{"name":"reembed"}' "$api/projects" |
  sed -E 's/.*"id":"([^"]+)".*/\1/')
[[ "$(post "/projects/$id/switch" '{}')" == 200 ]] || { echo "switch failed"; exit 1; }
seeders=()
for w in 1 2 3 4; do
  ( for i in $(seq 1 60); do
      [[ "$(post /vector-db/add-node "{\"context\":\"first-$w-$i words of note $i\"}")" == 201 ]] || exit 1
    done ) &
  seeders+=($!)
done
for pid in "${seeders[@]}"; do wait "$pid" || { echo "seeding notes failed"; exit 1; }; done
kill_ekke
# Without its record every vector is of unknown origin: all 240 notes are to re-embed.
rm "$dir/data/projects/$id/vectordb.spaces"
start_ekke
curl -s --max-time 10 "$api/vector-db/get-nodes" > "$dir/before.json"
[[ "$(curl -s --max-time 10 "$api/vector-db/reembed" | grep -o '"total":[0-9]*')" == '"total":240' ]] ||
  { echo "expected 240 notes to re-embed"; exit 1; }

# Kill in the middle of the job while notes are being added.
[[ "$(post /vector-db/reembed '{}')" == 202 ]] || { echo "the job did not start"; exit 1; }
: > "$dir/acks"
( for i in $(seq 1 200); do
    code=$(post /vector-db/add-node "{\"context\":\"during-$i words\"}")
    [[ "$code" == 201 ]] && echo "during-$i words" >> "$dir/acks" || { [[ "$code" == 000 ]] && exit 0; }
  done ) &
writer_pid=$!
for _ in $(seq 1 100); do
  [[ "$(wc -l < "$dir/acks")" -ge 5 ]] && break
  sleep 0.05
done
sleep 0.5
kill_ekke
wait "$writer_pid" || true
writer_pid=""

start_ekke
if grep -E "Could not|read-only|Ignoring|Failed to load" "$dir/ekke.err"; then echo "a file did not load"; exit 1; fi
curl -s --max-time 10 "$api/vector-db/get-nodes" > "$dir/after.json"
node - "$dir/before.json" "$dir/after.json" "$dir/acks" <<'JS'
const fs = require("fs");
const [before, after] = [2, 3].map((i) => JSON.parse(fs.readFileSync(process.argv[i], "utf8")));
const acks = fs.readFileSync(process.argv[4], "utf8").split("\n").filter(Boolean);
const byId = new Map(after.map((n) => [n.id, n]));
for (const n of before) {
  const now = byId.get(n.id);
  if (!now || now.context !== n.context) throw new Error(`note ${n.id} lost or changed`);
  for (const l of n.linked) if (!now.linked.includes(l)) throw new Error(`link ${n.id}->${l} lost`);
}
const texts = new Set(after.map((n) => n.context));
for (const a of acks) if (!texts.has(a)) throw new Error(`acknowledged note lost: ${a}`);
console.log(`${before.length} notes kept with their links, ${acks.length} acknowledged notes served`);
JS

# A job started again finishes the rest; then nothing is left out.
[[ "$(post /vector-db/reembed '{}')" == 202 ]] || { echo "the job did not start again"; exit 1; }
for _ in $(seq 1 300); do
  state=$(curl -s --max-time 10 "$api/vector-db/reembed" | sed -E 's/.*"state":"([a-z]+)".*/\1/')
  [[ "$state" == running ]] || break
  sleep 0.1
done
[[ "$state" == done ]] || { echo "the resumed job ended $state"; exit 1; }
spaces=$(curl -s --max-time 10 "$api/vector-db/spaces")
grep -qF '"unsearched":0' <<< "$spaces" || { echo "notes left out after the job: $spaces"; exit 1; }
grep -qF '"provider":null' <<< "$spaces" && { echo "notes of unknown origin remain: $spaces"; exit 1; }
echo "re-embedding crash test passed"
