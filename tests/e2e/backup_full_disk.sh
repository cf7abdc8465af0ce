#!/usr/bin/env bash
# A backup on a really full disk: the integration test ARealFullDiskRefusesUntilSpaceIsFreed
# run with /tmp (where its data root lives) on a 4 MiB tmpfs in a private mount and network
# namespace, so the disk fills for real (ENOSPC) without touching anything outside.
# Needs root; skipped (77) otherwise.
#
#   bash tests/e2e/backup_full_disk.sh <ekke_integration_tests>
set -euo pipefail
tests="$1"
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private -n true 2>/dev/null; then
    echo "skipped: needs root and mount namespaces"
    exit 77
fi
exec unshare -m --propagation private -n bash -c '
    set -euo pipefail
    ip link set lo up
    mount -t tmpfs -o size=4m tmpfs /tmp
    out="$(EKKE_SMALL_TMP=1 "$1" --gtest_filter="BackupsTest.ARealFullDiskRefusesUntilSpaceIsFreed" 2>&1)" || {
        echo "$out"
        exit 1
    }
    echo "$out"
    grep -q "\[  PASSED  \] 1 test" <<<"$out"
' bash "$tests"
