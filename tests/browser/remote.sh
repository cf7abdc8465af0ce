#!/usr/bin/env bash
# Remote use as the README and the Connect page describe it, from a real second machine:
# two network namespaces made here and joined by a veth pair, the real binary in one
# (listening on all interfaces, as always), and in the other headless chromium opening the
# dashboard at the service's address and pairing with the token, and curl speaking MCP to
# that address with the token.
# Needs root and `ip netns` (otherwise it exits 77, which ctest reports as skipped),
# chromium, node and npm.
# Usage: remote.sh <ekke-binary> <screenshot-dir>
set -euo pipefail
. "$(dirname "$0")/../e2e/lib.sh"
SKIPPED=77
[[ "$(id -u)" == 0 ]] || { echo "skipped: creating network namespaces needs root"; exit $SKIPPED; }
command -v ip > /dev/null && ip netns list > /dev/null 2>&1 || { echo "skipped: ip netns is not available"; exit $SKIPPED; }
ekke="$(realpath "$1")"
shots="$(mkdir -p "$2" && realpath "$2")"
src="$(cd "$(dirname "$0")" && pwd)"
fake_ollama="$src/../e2e/mcp_sdk/fake_ollama.mjs"
chromium="${CHROMIUM:-/usr/bin/chromium}"

[[ -x "$chromium" ]] || { echo "chromium not found at $chromium (scripts/install-deps.sh installs it)"; exit 1; }

# Names carry our pid: /run/netns is shared by everyone on this machine. The subnet lives
# only on our own veth pair between our own namespaces.
server_ns="ekke-srv-$$"
client_ns="ekke-cli-$$"
server_if="eks$$"
client_if="ekc$$"
server_ip="10.200.7.1"
client_ip="10.200.7.2"
base="http://$server_ip:47821"

dir="$(mktemp -d)"
ollama_pid=""
ekke_pid=""
made_server_ns=""
made_client_ns=""
cleanup() {
  set +e
  [[ -n "$ekke_pid" ]] && kill "$ekke_pid" 2>/dev/null || true
  [[ -n "$ollama_pid" ]] && kill "$ollama_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # Whatever we started in our namespaces and is still there (a browser left behind).
  for ns in $made_server_ns $made_client_ns; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  ip link del "$server_if" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

if ! ip netns add "$server_ns" 2>"$dir/netns.err"; then
  echo "skipped: ip netns add failed here: $(cat "$dir/netns.err")"; exit $SKIPPED
fi
made_server_ns="$server_ns"
ip netns add "$client_ns"
made_client_ns="$client_ns"
ip link add "$server_if" type veth peer name "$client_if"
ip link set "$server_if" netns "$server_ns"
ip link set "$client_if" netns "$client_ns"
ip -n "$server_ns" addr add "$server_ip/24" dev "$server_if"
ip -n "$client_ns" addr add "$client_ip/24" dev "$client_if"
for ns in "$server_ns" "$client_ns"; do ip -n "$ns" link set lo up; done
ip -n "$server_ns" link set "$server_if" up
ip -n "$client_ns" link set "$client_if" up

mkdir -p "$dir/data" "$dir/driver" "$dir/profile"
# puppeteer-core from the lock file; it never downloads a browser.
cp "$src/package.json" "$src/package-lock.json" "$src/remote_dashboard.mjs" "$src/launch.mjs" "$dir/driver/"
(cd "$dir/driver" && npm ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error) || { echo "npm ci failed"; exit 1; }

in_server() { ip netns exec "$server_ns" "$@"; }
in_client() { ip netns exec "$client_ns" "$@"; }

start_fake_ollama "$fake_ollama" "$server_ns"
start_ekke_service "$ekke" "$server_ns"

# The other machine reaches the service once the link has come up (bounded wait).
for _ in $(seq 1 100); do
  code="$(in_client curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$base/api/version" || true)"
  [[ "$code" == 401 ]] && break
  sleep 0.2
done
[[ "$code" == 401 ]] || { echo "the other machine cannot reach $base (last answer: $code)"; exit 1; }

# Pairing as the README says: the token and this machine's addresses from a local call.
pairing="$(in_server curl -s --max-time 10 http://localhost:47821/api/pairing)"
token="$(node -e '
  const p = JSON.parse(process.argv[1]);
  if (!p.ips.includes(process.argv[2]) || p.port !== 47821) { console.error("pairing info lacks the address: " + process.argv[1]); process.exit(1); }
  console.log(p.token);' "$pairing" "$server_ip")"
auth="Authorization: Bearer $token"

check() {  # what expected actual
  [[ "$2" == "$3" ]] || { echo "FAIL: $1: expected $2, got $3"; exit 1; }
  echo "ok: $1"
}
remote_call() {  # method path [body]: prints the status; the body lands in $dir/answer
  local args=(-s -o "$dir/answer" -w '%{http_code}' --max-time 20 -X "$1" -H "$auth")
  [[ $# -ge 3 ]] && args+=(-H "Content-Type: application/json" --data-binary "$3")
  in_client curl "${args[@]}" "$base$2"
}

# Seed through the API from the other machine: a project and one task.
check "create a project remotely" 201 "$(remote_call POST /api/projects '{"name":"Remote pairing test"}')"
project_id="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).id)' "$dir/answer")"
check "switch to it remotely" 200 "$(remote_call POST "/api/projects/$project_id/switch")"
check "add a task remotely" 201 "$(remote_call POST /api/queue '{"topic":"Seeded from the other machine"}')"

# (a) The dashboard in a browser on the other machine.
in_client env CHROMIUM="$chromium" node "$dir/driver/remote_dashboard.mjs" "$base" "$token" "$dir/profile" "$shots"
saved="$(grep -q 'Added in the remote browser' "$dir/data/projects/$project_id/queue.json" && echo yes || echo no)"
check "the task added in the browser is in queue.json" yes "$saved"

# (b) An MCP client on the other machine, addressing the service by its address.
mcp() {  # body [session] [token header]: prints the status; headers and body in $dir/mcp.*
  local args=(-s -D "$dir/mcp.head" -o "$dir/mcp.body" -w '%{http_code}' --max-time 20
    -H "Content-Type: application/json" -H "Accept: application/json, text/event-stream" --data-binary "$1")
  [[ -n "${2:-}" ]] && args+=(-H "Mcp-Session-Id: $2")
  [[ -n "${3:-}" ]] && args+=(-H "$3")
  in_client curl "${args[@]}" "$base/mcp"
}
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"remote-agent","version":"1"}}}'
check "MCP initialize without the token" 401 "$(mcp "$init")"
check "MCP initialize with the token" 200 "$(mcp "$init" "" "$auth")"
session="$(tr -d '\r' < "$dir/mcp.head" | awk -F': ' 'tolower($1) == "mcp-session-id" { print $2 }')"
[[ -n "$session" ]] || { echo "FAIL: no Mcp-Session-Id in:"; cat "$dir/mcp.head"; exit 1; }
check "MCP initialized notification" 202 "$(mcp '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$session" "$auth")"
check "MCP tools/list" 200 "$(mcp '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' "$session" "$auth")"
tools="$(node -e '
  const data = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter((l) => l.startsWith("data:") && l.length > 6);
  const msg = data.map((l) => JSON.parse(l.slice(5))).find((m) => m.id === 2);
  console.log(msg.result.tools.map((t) => t.name).sort().join(","));' "$dir/mcp.body")"
check "MCP tools/list names 14 tools" 14 "$(tr ',' '\n' <<< "$tools" | wc -l)"
check "MCP tools/list has spread_search_context" 1 "$(tr ',' '\n' <<< "$tools" | grep -cx spread_search_context)"
echo "remote use passed"
