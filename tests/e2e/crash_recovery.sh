#!/usr/bin/env bash
# Kills the real binary with SIGKILL while REST, MCP and queue writers run, several
# rounds. After each restart every acknowledged write must be served, every file must
# load (nothing set aside, nothing read-only), and after the last restart no temporary
# file may be left. Needs ports 47821 and 11434 free (the binary's fixed port and
# where it looks for Ollama) and node for the fake Ollama.
# Usage: crash_recovery.sh <ekke-binary>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ekke="$(realpath "$1")"
fake_ollama="$(cd "$(dirname "$0")/mcp_sdk" && pwd)/fake_ollama.mjs"
dir="$(mktemp -d)"
api="http://127.0.0.1:47821/api"
mcp="http://127.0.0.1:47821/mcp"
ollama_pid=""
ekke_pid=""
writer_pids=()
cleanup() {
  for pid in "${writer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "$ekke_pid" ]] && kill -9 "$ekke_pid" 2>/dev/null
  [[ -n "$ollama_pid" ]] && kill "$ollama_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/data" "$dir/acks"
deadline=$((SECONDS + 60))

start_ekke() {
  (cd "$dir/data" && exec "$ekke" > "$dir/ekke.out" 2> "$dir/ekke.err") &
  ekke_pid=$!
  wait_for_line "$dir/ekke.out" "API server ready at http://localhost:47821/api" "$ekke_pid"
}

post() {  # path json -> prints status
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST -H 'Content-Type: application/json' -d "$2" "$api$1" || true
}

# Each writer stops at the first failed connection (the kill) or after 300 writes.
rest_queue_writer() {
  for i in $(seq 1 300); do
    code=$(post /queue "{\"topic\":\"rest-$1-$i\"}")
    [[ "$code" == 201 ]] && echo "rest-$1-$i" >> "$dir/acks/queue" || { [[ "$code" == 000 ]] && return; }
  done
}
node_writer() {
  for i in $(seq 1 300); do
    code=$(post /vector-db/add-node "{\"context\":\"note-$1-$i\"}")
    [[ "$code" == 201 ]] && echo "note-$1-$i" >> "$dir/acks/nodes" || { [[ "$code" == 000 ]] && return; }
  done
}
mcp_writer() {
  local headers="$dir/mcp-headers-$1" session
  curl -s --max-time 10 -D "$headers" -o /dev/null -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"crash","version":"1"}}}' \
    "$mcp" || return 0
  session=$(grep -i '^mcp-session-id:' "$headers" | cut -d' ' -f2 | tr -d '\r')
  [[ -n "$session" ]] || return 0
  local h=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: $session")
  curl -s --max-time 10 -o /dev/null "${h[@]}" -d '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$mcp" || return 0
  for i in $(seq 1 300); do
    body=$(curl -s --max-time 10 "${h[@]}" \
      -d "{\"jsonrpc\":\"2.0\",\"id\":$((i + 1)),\"method\":\"tools/call\",\"params\":{\"name\":\"enqueue\",\"arguments\":{\"topic\":\"mcp-$1-$i\"}}}" \
      "$mcp") || return 0
    if grep -qF "Task queued (id:" <<< "$body" && ! grep -qF "failed to persist" <<< "$body"; then
      echo "mcp-$1-$i" >> "$dir/acks/queue"
    fi
  done
}

check_state() {  # every acknowledged write is served and every file loaded
  local queue nodes
  queue=$(curl -s --max-time 10 "$api/queue?include_done=true")
  nodes=$(curl -s --max-time 10 "$api/vector-db/get-nodes")
  touch "$dir/acks/queue" "$dir/acks/nodes"
  while read -r topic; do
    grep -qF "\"topic\":\"$topic\"" <<< "$queue" || { echo "acknowledged task lost: $topic"; exit 1; }
  done < "$dir/acks/queue"
  while read -r note; do
    grep -qF "\"context\":\"$note\"" <<< "$nodes" || { echo "acknowledged note lost: $note"; exit 1; }
  done < "$dir/acks/nodes"
  if grep -E "Could not|read-only|Ignoring" "$dir/ekke.err"; then echo "a file did not load"; exit 1; fi
}

start_fake_ollama "$fake_ollama"

start_ekke
id=$(curl -s --max-time 10 -X POST -H 'Content-Type: application/json' -d '{"name":"crash"}' "$api/projects" |
  sed -E 's/.*"id":"([^"]+)".*/\1/')
[[ "$(post "/projects/$id/switch" '{}')" == 200 ]] || { echo "switch failed"; exit 1; }

rounds=4
for round in $(seq 1 $rounds); do
  writer_pids=()
  rest_queue_writer "$round" & writer_pids+=($!)
  node_writer "$round" & writer_pids+=($!)
  mcp_writer "$round" & writer_pids+=($!)
  # Let the writers get going, then kill in the middle of their saves.
  for _ in $(seq 1 100); do
    [[ -s "$dir/acks/queue" && -s "$dir/acks/nodes" ]] && break
    sleep 0.1
  done
  sleep 1
  kill -9 "$ekke_pid"
  wait "$ekke_pid" 2>/dev/null || true
  for pid in "${writer_pids[@]}"; do wait "$pid" || true; done
  start_ekke
  check_state
  (( SECONDS < deadline )) || { echo "stopping after round $round: time bound reached"; break; }
done

leftover=$(find "$dir/data/projects" -name '.*.tmp-*' | wc -l)
[[ "$leftover" == 0 ]] || { echo "temporary files left: $(find "$dir/data/projects" -name '.*.tmp-*')"; exit 1; }
echo "crash recovery test passed: $(wc -l < "$dir/acks/queue") tasks and $(wc -l < "$dir/acks/nodes") notes acknowledged"
