#!/usr/bin/env bash
# Starts the real binary in an empty directory: the ready lines must arrive through a
# pipe at once, the API must answer, and a second instance on the busy port must fail
# with "Error: " and exit status 1 without printing the ready lines.
set -euo pipefail
ekke="$1"
dir="$(mktemp -d)"
pid=""
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
cd "$dir"

mkfifo out
"$ekke" > out 2> err &
pid=$!
exec 3< out
read -r -t 20 line1 <&3
read -r -t 5 line2 <&3
[[ "$line1" == "MCP server ready at http://localhost:47821/mcp" ]] || { echo "bad first line: $line1"; exit 1; }
[[ "$line2" == "API server ready at http://localhost:47821/api" ]] || { echo "bad second line: $line2"; exit 1; }
[[ "$(curl -s --max-time 5 http://127.0.0.1:47821/api/version)" == '{"version":"0.2.8"}' ]] || { echo "version failed"; exit 1; }
[[ -f projects/pairing.json && ! -e projects/manifest.json ]] || { echo "unexpected data files"; exit 1; }

mkdir second && cd second
set +e
timeout 20 "$ekke" > out2 2> err2
status=$?
set -e
[[ $status -eq 1 ]] || { echo "second instance exit status $status"; exit 1; }
grep -q '^Error: .*Address already in use' err2 || { echo "stderr: $(cat err2)"; exit 1; }
[[ ! -s out2 ]] || { echo "ready lines printed by the failing instance"; exit 1; }
echo "startup smoke test passed"
