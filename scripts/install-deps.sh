#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test EkkE (run as root).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl iproute2
  libpq-dev postgresql-15  # shared projects: the client library, and a throwaway server for tests
  chromium  # the dashboard's browser test drives it headless
  clang-19 libclang-rt-19-dev
  clang-format-19  # the format check; Debian's default clang-format (14) lays code out differently
)
# Node.js drives the end-to-end MCP client test. A machine that already has node and
# npm (from any source) keeps them; Debian's packages would conflict with other builds.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
