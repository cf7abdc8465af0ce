#!/usr/bin/env bash
# Installs what is missing, builds the service and starts it. The data root is the
# directory given as first argument (default: ./data in the repository); the service
# keeps everything under <data root>/projects. Stop it with Ctrl-C.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bash "$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$repo/build/release" -DCMAKE_BUILD_TYPE=Release -DEKKE_BUILD_TESTS=OFF >/dev/null
cmake --build "$repo/build/release" -j"$(nproc)" --target ekke
data="${1:-$repo/data}"
mkdir -p "$data"
cd "$data"
exec "$repo/build/release/ekke"
