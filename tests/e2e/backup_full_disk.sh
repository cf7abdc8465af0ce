#!/usr/bin/env bash
# A backup on a really full disk: the integration test ARealFullDiskRefusesUntilSpaceIsFreed
# run with its temporary directory (where its data root lives) on a 4 MiB tmpfs of its own,
# mounted in a private mount and network namespace, so the disk fills for real (ENOSPC)
# without touching anything outside. The tmpfs goes on a fresh directory, not on /tmp, so
# a checkout or build under /tmp stays visible.
# Needs root; skipped (77) otherwise.
#
#   bash tests/e2e/backup_full_disk.sh <ekke_integration_tests>
set -euo pipefail
tests="$(realpath "$1")"
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private -n true 2>/dev/null; then
    echo "skipped: needs root and mount namespaces"
    exit 77
fi
small="$(mktemp -d)"
trap 'rmdir "$small" 2>/dev/null || true' EXIT
unshare -m --propagation private -n bash -c '
    set -euo pipefail
    ip link set lo up
    mount -t tmpfs -o size=4m tmpfs "$2"
    out="$(TMPDIR="$2" EKKE_SMALL_TMP=1 "$1" --gtest_filter="BackupsTest.ARealFullDiskRefusesUntilSpaceIsFreed" 2>&1)" || {
        echo "$out"
        exit 1
    }
    echo "$out"
    grep -q "\[  PASSED  \] 1 test" <<<"$out"
' bash "$tests" "$small"
