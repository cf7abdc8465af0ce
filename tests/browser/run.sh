#!/usr/bin/env bash
# Browser test of the dashboard: Debian's chromium (headless) driven by puppeteer-core
# against the real binary on port 47821 and a fake Ollama on 11434. Saves a screenshot
# of every view into SCREENSHOT_DIR.
# Usage: run.sh <ekke-binary> <screenshot-dir>
set -euo pipefail
. "$(dirname "$0")/../e2e/lib.sh"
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
  [[ -n "$ekke_pid" ]] && kill "$ekke_pid" 2>/dev/null || true
  [[ -n "$ollama_pid" ]] && kill "$ollama_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/data" "$dir/driver" "$dir/work" "$dir/profile" "$shots"

# puppeteer-core from the lock file; it never downloads a browser.
cp "$src/package.json" "$src/package-lock.json" "$src/dashboard.mjs" "$src/launch.mjs" "$dir/driver/"
(cd "$dir/driver" && npm ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error) || { echo "npm ci failed"; exit 1; }

start_fake_ollama "$fake_ollama"
start_ekke_service "$ekke"

CHROMIUM="$chromium" node "$dir/driver/dashboard.mjs" "http://localhost:47821" "$dir/work" "$dir/profile" "$(realpath "$shots")"
