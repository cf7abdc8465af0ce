#!/usr/bin/env bash
# Checks the include direction between the folders of src/. A file may include from its
# own folder and from folders lower in this map, never from a higher one:
#
#   main (src/main.cpp)
#   app
#   api
#   mcp   agent        (these two never include each other)
#   knowledge
#   store
#   http  vectordb  services   (independent of each other)
#   util
#
# Also refused: a .cpp/.hpp directly in src/ other than main.cpp, a folder not in the
# map, and an include naming a folder not in the map. Prints one line per violation and
# exits 1; exits 0 when the tree follows the map.
#
#   bash scripts/check_layers.sh [src_dir]     # default: the repository's src/
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)/src}"
if [[ ! -d "$src" ]]; then
    echo "check_layers: no such directory: $src" >&2
    exit 2
fi
src="$(cd "$src" && pwd)"
label="$(basename "$src")"

# The level of a folder in the map, or nothing for a folder not in it.
level() {
    case "$1" in
        util) echo 0 ;;
        http | vectordb | services) echo 1 ;;
        store) echo 2 ;;
        knowledge) echo 3 ;;
        mcp | agent) echo 4 ;;
        api) echo 5 ;;
        app) echo 6 ;;
        main) echo 7 ;;
    esac
}

violations=0
report() {
    echo "$1"
    violations=$((violations + 1))
}

files=0
while IFS= read -r -d '' path; do
    files=$((files + 1))
    rel="${path#"$src"/}"
    if [[ "$rel" != */* ]]; then
        if [[ "$rel" != main.cpp ]]; then
            report "$label/$rel: loose file in $label/; it belongs in one of the layer folders"
            continue
        fi
        folder=main
    else
        folder="${rel%%/*}"
    fi
    own="$(level "$folder")"
    if [[ -z "$own" ]]; then
        report "$label/$rel: folder '$folder' is not in the layer map"
        continue
    fi
    dir="$(dirname "$path")"
    # Every quoted include: "<line>:<included path>".
    while IFS= read -r hit; do
        line="${hit%%:*}"
        inc="${hit#*:}"
        where="$label/$rel:$line: #include \"$inc\""
        if [[ "$inc" == *..* || "$inc" == ./* ]]; then
            report "$where: relative path; name the file from $label/ (folder/file)"
            continue
        fi
        if [[ "$inc" != */* ]]; then
            # A bare name is a file beside the includer (same folder) or a loose file.
            if [[ "$dir" != "$src" && -f "$dir/$inc" ]]; then continue; fi
            if [[ -f "$src/$inc" ]]; then
                if [[ "$inc" == main.cpp ]]; then
                    report "$where: main.cpp is the top of the map; nothing includes it"
                else
                    report "$where: includes a loose file of $label/, which has no place in the layer map"
                fi
            else
                report "$where: not a file of $label/ and not in a layer folder"
            fi
            continue
        fi
        target="${inc%%/*}"
        [[ "$target" == "$folder" ]] && continue
        theirs="$(level "$target")"
        if [[ -z "$theirs" ]]; then
            report "$where: folder '$target' is not in the layer map"
        elif ((theirs > own)); then
            report "$where: $folder may not include from $target, which is higher in the layer map"
        elif ((theirs == own)); then
            report "$where: $folder and $target are on the same level and must not include each other"
        fi
    done < <(awk 'match($0, /^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"/) {
        s = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", s); sub(/"$/, "", s); print FNR ":" s }' "$path")
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)

if ((violations)); then
    echo "check_layers: $violations violation(s) in $files files" >&2
    exit 1
fi
echo "check_layers: $files files follow the layer map"
