#!/usr/bin/env bash
# Runs scripts/check_layers.sh on two small trees made here: one that follows the layer
# map in every allowed direction, and one with one fault of each kind, each of which must
# be named on its own line (and nothing else reported).
#
#   bash tests/scripts/check_layers_test.sh path/to/check_layers.sh
set -euo pipefail
script="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $1"
    failures=$((failures + 1))
}

# put <tree> <file> [included...]: a file whose only content is those includes.
put() {
    local file="$1/$2"
    shift 2
    mkdir -p "$(dirname "$file")"
    : >"$file"
    for inc in "$@"; do printf '#include "%s"\n' "$inc" >>"$file"; done
}

# A clean tree: every folder includes its own folder and every lower level; a file
# includes its neighbour by bare name; system includes are ignored.
clean="$tmp/clean/src"
put "$clean" util/a.hpp
printf '#include <vector>\n  #  include "util/a.hpp"\n' >"$clean/util/b.cpp"
for f in http vectordb services; do put "$clean" $f/x.hpp util/a.hpp; done
put "$clean" store/s.hpp store/t.hpp http/x.hpp vectordb/x.hpp services/x.hpp util/a.hpp
put "$clean" store/t.hpp
put "$clean" store/s.cpp s.hpp
put "$clean" knowledge/k.hpp store/s.hpp vectordb/x.hpp
put "$clean" mcp/m.hpp knowledge/k.hpp store/s.hpp http/x.hpp
put "$clean" agent/g.hpp knowledge/k.hpp services/x.hpp
put "$clean" api/r.hpp mcp/m.hpp agent/g.hpp knowledge/k.hpp util/a.hpp
put "$clean" app/state.hpp api/r.hpp store/s.hpp
put "$clean" main.cpp app/state.hpp api/r.hpp

if out="$(bash "$script" "$clean" 2>&1)"; then
    :
else
    fail "clean tree refused:"$'\n'"$out"
fi

# A faulty tree: the clean one plus one fault of each kind, each in its own file.
bad="$tmp/bad/src"
mkdir -p "$(dirname "$bad")"
cp -r "$clean" "$bad"
put "$bad" store/up.cpp api/r.hpp                 # upward
put "$bad" util/up_one.cpp http/x.hpp               # one level up
put "$bad" mcp/to_agent.cpp agent/g.hpp           # mcp -> agent
put "$bad" agent/to_mcp.cpp mcp/m.hpp             # agent -> mcp
put "$bad" http/side.cpp vectordb/x.hpp           # same level, lowest shared tier
put "$bad" loose.hpp                              # loose file in src/
put "$bad" api/uses_loose.cpp loose.hpp           # include of a loose file
put "$bad" util/unknown.cpp gadgets/g.hpp         # include of an unknown folder
put "$bad" gadgets/g.hpp                          # folder not in the map
put "$bad" vectordb/rel.cpp ../util/a.hpp         # relative path out of the folder

expected=(
    'src/store/up.cpp:1: #include "api/r.hpp": store may not include from api'
    'src/util/up_one.cpp:1: #include "http/x.hpp": util may not include from http'
    'src/mcp/to_agent.cpp:1: #include "agent/g.hpp": mcp and agent are on the same level'
    'src/agent/to_mcp.cpp:1: #include "mcp/m.hpp": agent and mcp are on the same level'
    'src/http/side.cpp:1: #include "vectordb/x.hpp": http and vectordb are on the same level'
    'src/loose.hpp: loose file'
    'src/api/uses_loose.cpp:1: #include "loose.hpp": includes a loose file'
    'src/util/unknown.cpp:1: #include "gadgets/g.hpp": folder '"'"'gadgets'"'"' is not in the layer map'
    'src/gadgets/g.hpp: folder '"'"'gadgets'"'"' is not in the layer map'
    'src/vectordb/rel.cpp:1: #include "../util/a.hpp": relative path'
)
set +e
out="$(bash "$script" "$bad" 2>/dev/null)"
status=$?
set -e
[[ $status -eq 1 ]] || fail "faulty tree: exit status $status, expected 1"
for line in "${expected[@]}"; do
    grep -qF -- "$line" <<<"$out" || fail "not reported: $line"
done
reported="$(grep -c . <<<"$out" || true)"
[[ $reported -eq ${#expected[@]} ]] ||
    fail "faulty tree: $reported lines reported, expected ${#expected[@]}:"$'\n'"$out"

if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "check_layers: clean tree passes, every fault in the faulty tree is named"
