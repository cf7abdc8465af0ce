#!/usr/bin/env bash
# Browser test of the dashboard: Debian's chromium (headless) driven by puppeteer-core
# against the real binary on port 47821 and a fake Ollama on 11434. Saves a screenshot
# of every view into SCREENSHOT_DIR.
# Usage: run.sh <ekke-binary> <screenshot-dir>
set -euo pipefail
ekke="$(realpath "$1")"
shots="$2"
src="$(cd "$(dirname "$0")" && pwd)"
fake_ollama="$src/../e2e/mcp_sdk/fake_ollama.mjs"
chromium="${CHROMIUM:-/usr/bin/chromium}"
[[ -x "$chromium" ]] || { echo "chromium not found at $chromium (scripts/install-deps.sh installs it)"; exit 1; }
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
mkdir -p "$dir/data" "$dir/driver" "$dir/work" "$dir/profile" "$shots"

# puppeteer-core from the lock file; it never downloads a browser.
cp "$src/package.json" "$src/package-lock.json" "$src/dashboard.mjs" "$dir/driver/"
(cd "$dir/driver" && npm ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error) || { echo "npm ci failed"; exit 1; }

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

node "$fake_ollama" 11434 > "$dir/ollama.log" 2>&1 &
ollama_pid=$!
wait_for_line "$dir/ollama.log" "ready" "$ollama_pid"

(cd "$dir/data" && exec "$ekke" > "$dir/ekke.out" 2> "$dir/ekke.err") &
ekke_pid=$!
wait_for_line "$dir/ekke.out" "MCP server ready at http://localhost:47821/mcp" "$ekke_pid" || { cat "$dir/ekke.err"; exit 1; }

CHROMIUM="$chromium" node "$dir/driver/dashboard.mjs" "http://localhost:47821" "$dir/work" "$dir/profile" "$(realpath "$shots")"
