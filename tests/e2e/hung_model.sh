#!/usr/bin/env bash
# The real binary against a model server that accepts and never answers: 20 searches are
# sent, as many as the model-call capacity (16) wait on it and the rest are refused at once
# with 503 and the busy text; meanwhile the project, queue and graph-read routes and the
# MCP queue tools answer as usual. Nothing here asserts a duration: the curl time limits
# only keep a hung service from hanging the test.
# Usage: hung_model.sh <ekke-binary>   (ports 47821 and 11434 must be free)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ekke="$(realpath "$1")"
src="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
ollama_pid=""
ekke_pid=""
searches=()
cleanup() {
  for pid in "${searches[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Each step goes on whatever the one before did, so nothing is left holding the ports.
  [[ -z "$ekke_pid" ]] || kill "$ekke_pid" 2>/dev/null || true
  [[ -z "$ollama_pid" ]] || kill "$ollama_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/data" "$dir/out"
fail() { echo "FAIL: $*"; exit 1; }

start_fake_ollama "$src/hung_ollama.mjs"
start_ekke_service "$ekke"
api="http://127.0.0.1:47821/api"
mcp="http://127.0.0.1:47821/mcp"
json=(-H 'Content-Type: application/json')

id=$(curl -s --max-time 10 "${json[@]}" -d '{"name":"hung"}' "$api/projects" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
[[ -n "$id" ]] || fail "no project created"
curl -sf --max-time 10 -X POST "$api/projects/$id/switch" > /dev/null || fail "switch failed"
curl -sf --max-time 10 "${json[@]}" -d '{"topic":"before the hang"}' "$api/queue" > /dev/null || fail "first task"

# An MCP session, opened before anything hangs.
curl -s --max-time 10 -D "$dir/mcp.headers" -o /dev/null "${json[@]}" -H 'Accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"hung","version":"1"}}}' \
  "$mcp"
session=$(grep -i '^mcp-session-id:' "$dir/mcp.headers" | cut -d' ' -f2 | tr -d '\r')
[[ -n "$session" ]] || fail "no MCP session"
mcp_h=("${json[@]}" -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: $session")
curl -s --max-time 10 -o /dev/null "${mcp_h[@]}" -d '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$mcp"
tool() {  # id name arguments-json
  curl -s --max-time 10 "${mcp_h[@]}" \
    -d "{\"jsonrpc\":\"2.0\",\"id\":$1,\"method\":\"tools/call\",\"params\":{\"name\":\"$2\",\"arguments\":$3}}" "$mcp"
}

for i in $(seq 1 20); do
  curl -s --max-time 300 -o "$dir/out/$i.body" -w '%{http_code}' "${json[@]}" -d '{"query":"anything","k":3}' \
    "$api/vector-db/search" > "$dir/out/$i.code" &
  searches+=("$!")
done

# Wait (bounded) until 16 searches are held by the model server and the other 4 answered.
for _ in $(seq 1 600); do
  held=$(grep -c '^held' "$dir/ollama.log" || true)
  answered=$( (grep -l '^503$' "$dir"/out/*.code 2>/dev/null || true) | wc -l)
  [[ "$held" -ge 16 && "$answered" -ge 4 ]] && break
  sleep 0.05
done
[[ "$held" == 16 ]] || fail "expected 16 calls waiting on the model server, saw $held"
[[ "$answered" == 4 ]] || fail "expected 4 searches refused at once, saw $answered"
for f in $(grep -l '^503$' "$dir"/out/*.code); do
  grep -q "the model server is busy: 16 calls are already waiting on it" "${f%.code}.body" || fail "503 text: $(cat "${f%.code}.body")"
done

# Everything that needs no model server still answers while the searches hang.
[[ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$api/projects")" == 200 ]] || fail "GET /api/projects"
curl -s --max-time 10 "$api/projects/active" | grep -q "\"id\":\"$id\"" || fail "GET /api/projects/active"
[[ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "${json[@]}" -d '{"topic":"during the hang"}' "$api/queue")" == 201 ]] ||
  fail "POST /api/queue"
curl -s --max-time 10 "$api/queue" | grep -q "during the hang" || fail "GET /api/queue"
[[ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$api/vector-db/get-nodes")" == 200 ]] || fail "get-nodes"
tool 2 get_next_task '{}' | grep -q "before the hang" || fail "MCP get_next_task"
tool 3 enqueue '{"topic":"queued by MCP during the hang"}' | grep -q "Task queued (id:" || fail "MCP enqueue"
tool 4 search_context '{"query":"x"}' | grep -q "the model server is busy" || fail "MCP search_context while busy"
grep -q "queued by MCP during the hang" "$dir/data/projects/$id/queue.json" || fail "MCP task not on disk"
grep -q "during the hang" "$dir/data/projects/$id/queue.json" || fail "REST task not on disk"
echo "hung model server test passed"
