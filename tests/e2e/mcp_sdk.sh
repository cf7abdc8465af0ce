#!/usr/bin/env bash
# End-to-end test of /mcp with the official MCP TypeScript SDK client. Starts a fake
# Ollama on 127.0.0.1:11434 (where the real binary looks for it) and the real binary
# on port 47821 in a fresh directory, installs the pinned SDK, runs the client script.
# Usage: mcp_sdk.sh <ekke-binary>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ekke="$(realpath "$1")"
sdk_src="$(cd "$(dirname "$0")/mcp_sdk" && pwd)"
dir="$(mktemp -d)"
ollama_pid=""
ekke_pid=""
cleanup() {
  [[ -n "$ekke_pid" ]] && kill "$ekke_pid" 2>/dev/null || true
  [[ -n "$ollama_pid" ]] && kill "$ollama_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/data" "$dir/sdk" "$dir/work"

# The SDK, installed from the lock file into the temp directory (the source tree stays clean).
cp "$sdk_src/package.json" "$sdk_src/package-lock.json" "$sdk_src"/*.mjs "$dir/sdk/"
(cd "$dir/sdk" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) || { echo "npm ci failed"; exit 1; }

start_fake_ollama "$dir/sdk/fake_ollama.mjs"
start_ekke_service "$ekke"

# A fresh data root has no active project, and writes need one.
api="http://localhost:47821/api"
id=$(curl -s --max-time 10 -X POST -H 'Content-Type: application/json' -d '{"name":"e2e"}' "$api/projects" |
  sed -E 's/.*"id":"([^"]+)".*/\1/')
[[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST "$api/projects/$id/switch")" == 200 ]] ||
  { echo "switch to a new project failed"; exit 1; }

node "$dir/sdk/client.mjs" "http://localhost:47821/mcp" "$dir/work"
