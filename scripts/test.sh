#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the fuzz targets (clang).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bash "$repo/scripts/install-deps.sh"
jobs="$(nproc)"

run_suite() {
  local dir="$1"; shift
  cmake -S "$repo" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

echo "== release build and tests"
run_suite "$repo/build/test-release" -DCMAKE_BUILD_TYPE=Release
echo "== address + undefined-behaviour sanitizer build and tests"
run_suite "$repo/build/test-asan" -DCMAKE_BUILD_TYPE=Debug -DEKKE_SANITIZE=ON
echo "== fuzz targets: seed corpora replayed, then a short fuzzing pass each"
bash "$repo/fuzz/run.sh"
