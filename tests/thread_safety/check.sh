#!/usr/bin/env bash
# Shows the thread-safety build can fail: misuse.cpp compiles cleanly with its locks used
# right (FAULT=0) and is refused by clang's analysis for each misuse (FAULT=1..5).
#
#   bash tests/thread_safety/check.sh <clang++> <src dir>
set -euo pipefail
cxx="$1"
src="$2"
here="$(cd "$(dirname "$0")" && pwd)"
flags=(-std=c++23 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror=thread-safety -I "$src")
failures=0

if ! out="$("$cxx" "${flags[@]}" -DFAULT=0 "$here/misuse.cpp" 2>&1)"; then
    echo "FAIL: the correct uses do not compile:"$'\n'"$out"
    failures=$((failures + 1))
fi
for fault in 1 2 3 4 5; do
    if out="$("$cxx" "${flags[@]}" -DFAULT="$fault" "$here/misuse.cpp" 2>&1)"; then
        echo "FAIL: misuse $fault compiled"
        failures=$((failures + 1))
    elif ! grep -q 'Werror,-Wthread-safety' <<<"$out"; then
        echo "FAIL: misuse $fault refused for another reason:"$'\n'"$out"
        failures=$((failures + 1))
    fi
done
if ((failures)); then
    exit 1
fi
echo "thread-safety analysis: correct uses compile, each of 5 misuses is refused"
