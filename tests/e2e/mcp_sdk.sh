#!/usr/bin/env bash
# End-to-end test of /mcp with the official MCP TypeScript SDK client. Starts a fake
# Ollama on 127.0.0.1:11434 (where the real binary looks for it) and the real binary
# on port 47821 in a fresh directory, installs the pinned SDK, runs the client script.
# Usage: mcp_sdk.sh <ekke-binary>
set -euo pipefail
ekke="$(realpath "$1")"
sdk_src="$(cd "$(dirname "$0")/mcp_sdk" && pwd)"
dir="$(mktemp -d)"
ollama_pid=""
ekke_pid=""
cleanup() {
  [[ -n "$ekke_pid" ]] && kill "$ekke_pid" 2>/dev/null
  [[ -n "$ollama_pid" ]] && kill "$ollama_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/data" "$dir/sdk" "$dir/work"

# The SDK, installed from the lock file into the temp directory (the source tree stays clean).
cp "$sdk_src/package.json" "$sdk_src/package-lock.json" "$sdk_src"/*.mjs "$dir/sdk/"
(cd "$dir/sdk" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) || { echo "npm ci failed"; exit 1; }

# Waits (at most 20 s) for a line in a log file written by a background process.
wait_for_line() {
  local file="$1" line="$2" pid="$3"
  for _ in $(seq 1 200); do
    grep -qxF "$line" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "process $pid exited early:"; cat "$file"; return 1; }
    sleep 0.1
  done
  echo "timed out waiting for: $line"; cat "$file"; return 1
}

node "$dir/sdk/fake_ollama.mjs" 11434 > "$dir/ollama.log" 2>&1 &
ollama_pid=$!
wait_for_line "$dir/ollama.log" "ready" "$ollama_pid"

(cd "$dir/data" && exec "$ekke" > "$dir/ekke.out" 2> "$dir/ekke.err") &
ekke_pid=$!
wait_for_line "$dir/ekke.out" "MCP server ready at http://localhost:47821/mcp" "$ekke_pid" || { cat "$dir/ekke.err"; exit 1; }

node "$dir/sdk/client.mjs" "http://localhost:47821/mcp" "$dir/work"
