#!/usr/bin/env bash
# Checks that every C++ source in src/, tests/, bench/ and fuzz/ is laid out as
# .clang-format says, with clang-format 19 (other versions lay out some code differently).
# Lists the files that differ and exits 1; exits 0 when none does. Skips node_modules,
# build directories and files marked "@generated" in their first lines.
#
#   bash scripts/check_format.sh [repo_dir]     # default: this repository
#   clang-format-19 -i <file>...                # lays out the files it lists
set -euo pipefail
repo="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
tool="${CLANG_FORMAT:-clang-format-19}"
if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check_format: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 2
fi
cd "$repo"
if ! "$tool" --dump-config >/dev/null; then
    echo "check_format: $tool cannot read the style in $repo" >&2
    exit 2
fi

dirs=()
for d in src tests bench fuzz; do [[ -d "$d" ]] && dirs+=("$d"); done
files=()
while IFS= read -r -d '' f; do
    head -n 5 "$f" | grep -q '@generated' || files+=("$f")
done < <(find "${dirs[@]}" \( -name node_modules -o -name 'build*' \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)

differ=()
if ((${#files[@]})); then
    # One run over all files; each differing file reports its first difference.
    set +e
    out="$("$tool" --dry-run --Werror --ferror-limit=1 "${files[@]}" 2>&1)"
    status=$?
    set -e
    mapfile -t differ < <(grep -oE '^.+\.(cpp|hpp):[0-9]+:[0-9]+: error:' <<<"$out" |
        sed -E 's/:[0-9]+:[0-9]+: error:$//' | sort -u)
    if ((status != 0 && ${#differ[@]} == 0)); then
        echo "$out" >&2
        echo "check_format: $tool failed" >&2
        exit 2
    fi
fi
if ((${#differ[@]})); then
    printf '%s: not laid out as .clang-format says\n' "${differ[@]}"
    echo "check_format: ${#differ[@]} of ${#files[@]} files differ; $tool -i <file> lays them out" >&2
    exit 1
fi
echo "check_format: ${#files[@]} files laid out as .clang-format says"
