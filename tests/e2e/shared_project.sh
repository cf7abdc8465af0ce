#!/usr/bin/env bash
# Two services, each in its own network namespace (the port is fixed), share one project
# through a throwaway PostgreSQL reached over its Unix socket:
#   - a note added on one is found by search on the other, a task added on one reaches the
#     other's event stream;
#   - 4 agents on the 2 services claim 200 tasks: each exactly once;
#   - the database stopped (immediate) during writes and started again: every acknowledged
#     write is on both services, every refused one on neither, both catch up by themselves;
#   - a service killed with -9 during writes loads everything acknowledged at its restart;
#   - a connection password never shows in an answer, a file other than database.json, or
#     standard error; a database with a newer schema is refused and left unchanged.
# Needs root (ip netns) and PostgreSQL 15; exits 77 (skipped) without them.
# Usage: shared_project.sh <ekke-binary>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
. "$here/pg_lib.sh"
ekke="$(realpath "$1")"
fake_ollama="$here/mcp_sdk/fake_ollama.mjs"

if [[ $(id -u) -ne 0 ]] || ! command -v ip > /dev/null; then
  echo "skipped: needs root and ip netns"; exit 77
fi
pg_available || { echo "skipped: no PostgreSQL"; exit 77; }

dir="$(mktemp -d)"
ns=(ekke-sa-$$ ekke-sb-$$)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  pg_cleanup || true
  for n in "${ns[@]}"; do ip netns del "$n" 2> /dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
deadline=$((SECONDS + 240))
secret="Pw-$$-s3cr3t"

pg_start "$dir"
# The password is carried in the connection text; the test server trusts local users, so it
# is only there to be kept secret.
conninfo="$PG_CONNINFO password=$secret connect_timeout=3"

declare -A ekke_pid ollama_pid
for side in a b; do
  n=${ns[$([[ $side == a ]] && echo 0 || echo 1)]}
  ip netns add "$n"
  ip netns exec "$n" ip link set lo up
  mkdir -p "$dir/$side/data"
  ip netns exec "$n" node "$fake_ollama" 11434 > "$dir/$side/ollama.log" 2>&1 &
  ollama_pid[$side]=$!
  pids+=($!)
  wait_for_line "$dir/$side/ollama.log" "ready" "${ollama_pid[$side]}"
done

netns_of() { [[ $1 == a ]] && echo "${ns[0]}" || echo "${ns[1]}"; }

start_side() {  # a|b
  local n; n=$(netns_of "$1")
  (cd "$dir/$1/data" && exec ip netns exec "$n" "$ekke" >> "$dir/$1/ekke.out" 2>> "$dir/$1/ekke.err") &
  ekke_pid[$1]=$!
  pids+=($!)
  : > "$dir/$1/ready"
  for _ in $(seq 1 200); do
    grep -qF "API server ready" "$dir/$1/ekke.out" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "service $1 did not start"; cat "$dir/$1/ekke.err"; return 1
}
stop_side_hard() {  # a|b
  kill -9 "${ekke_pid[$1]}" 2> /dev/null || true
  wait "${ekke_pid[$1]}" 2> /dev/null || true
  : > "$dir/$1/ekke.out"
}

# curl inside a side's namespace; every answer is kept, to look for the password in later.
call() {  # side method path [json] -> body, status on the last line
  local n; n=$(netns_of "$1")
  local args=(-s --max-time 15 -X "$2" -w '\n%{http_code}')
  [[ $# -ge 4 ]] && args+=(-H 'Content-Type: application/json' -d "$4")
  ip netns exec "$n" curl "${args[@]}" "http://127.0.0.1:47821/api$3" | tee -a "$dir/answers" || true
}
status_of() { tail -n1 <<< "$1"; }
body_of() { sed '$d' <<< "$1"; }
expect() {  # status answer what
  [[ "$(status_of "$2")" == "$1" ]] || { echo "$3: expected $1, got: $2"; exit 1; }
}
# Waits (bounded) until `cmd` succeeds.
eventually() {  # seconds what cmd...
  local until=$((SECONDS + $1)) what=$2; shift 2
  while ! "$@"; do
    (( SECONDS < until )) || { echo "timed out waiting for: $what"; exit 1; }
    sleep 0.2
  done
}

start_side a
start_side b

# A creates the shared project; B attaches to it; both make it active.
r=$(call a POST /projects "{\"name\":\"team\",\"database\":\"$conninfo\"}")
expect 201 "$r" "create shared project"
id=$(body_of "$r" | sed -E 's/.*"id":"([^"]+)".*/\1/')
r=$(call b POST /projects/attach "{\"database\":\"$conninfo\",\"project\":\"$id\"}")
expect 201 "$r" "attach"
expect 200 "$(call a POST "/projects/$id/switch" '{}')" "switch a"
expect 200 "$(call b POST "/projects/$id/switch" '{}')" "switch b"

# B listens to its queue events.
ip netns exec "${ns[1]}" curl -s -N --max-time 200 http://127.0.0.1:47821/api/events > "$dir/b-events" &
pids+=($!)
sleep 0.5

expect 201 "$(call a POST /vector-db/add-node '{"context":"the cache is flushed on shutdown"}')" "add note"
found_on_b() {
  call b POST /vector-db/search '{"query":"the cache is flushed on shutdown","k":3}' |
    grep -qF "the cache is flushed on shutdown"
}
eventually 20 "the note on b" found_on_b

expect 201 "$(call a POST /queue '{"topic":"shared-task-1"}')" "add task"
event_on_b() { grep -qF '"topic":"shared-task-1"' "$dir/b-events"; }
eventually 20 "the task on b's event stream" event_on_b
echo "note and task seen on the other service"

# ---- claims: 200 tasks, 2 agents per service ----
for i in $(seq 1 200); do
  [[ "$(status_of "$(call a POST /queue "{\"topic\":\"claim-$i\"}")")" == 201 ]] || { echo "could not add claim-$i"; exit 1; }
done
mcp_agent() {  # side name -> claimed topics in $dir/claims-<name>
  local n; n=$(netns_of "$1")
  local mcp="http://127.0.0.1:47821/mcp" headers="$dir/h-$2" session out="$dir/claims-$2"
  : > "$out"
  ip netns exec "$n" curl -s --max-time 10 -D "$headers" -o /dev/null -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"agent","version":"1"}}}' \
    "$mcp"
  session=$(grep -i '^mcp-session-id:' "$headers" | cut -d' ' -f2 | tr -d '\r')
  local h=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: $session")
  ip netns exec "$n" curl -s --max-time 10 -o /dev/null "${h[@]}" -d '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$mcp"
  for i in $(seq 1 400); do
    body=$(ip netns exec "$n" curl -s --max-time 10 "${h[@]}" \
      -d "{\"jsonrpc\":\"2.0\",\"id\":$((i + 1)),\"method\":\"tools/call\",\"params\":{\"name\":\"get_next_task\",\"arguments\":{}}}" "$mcp")
    topic=$(grep -oE 'claim-[0-9]+' <<< "$body" | head -n1 || true)
    if [[ -n "$topic" ]]; then echo "$topic" >> "$out"; continue; fi
    grep -qiE "no (pending )?task|queue is empty|empty" <<< "$body" && return 0
  done
}
agent_pids=()
mcp_agent a a1 & agent_pids+=($!)
mcp_agent a a2 & agent_pids+=($!)
mcp_agent b b1 & agent_pids+=($!)
mcp_agent b b2 & agent_pids+=($!)
for pid in "${agent_pids[@]}"; do wait "$pid"; done
cat "$dir"/claims-* | sort > "$dir/claimed"
total=$(wc -l < "$dir/claimed")
unique=$(sort -u "$dir/claimed" | wc -l)
[[ "$total" == 200 && "$unique" == 200 ]] || {
  echo "claims: $total claimed, $unique distinct (want 200 and 200)"; sort "$dir/claimed" | uniq -d | head; exit 1; }
echo "200 tasks claimed once each by 4 agents on 2 services ($(wc -l < "$dir/claims-a1"), $(wc -l < "$dir/claims-a2"), $(wc -l < "$dir/claims-b1"), $(wc -l < "$dir/claims-b2"))"

# ---- the database stops during writes ----
mkdir -p "$dir/outage"
outage_writer() {  # side
  for i in $(seq 1 150); do
    r=$(call "$1" POST /queue "{\"topic\":\"out-$1-$i\"}")
    case "$(status_of "$r")" in
      201) echo "out-$1-$i" >> "$dir/outage/acked" ;;
      503) if grep -qF "may or may not" <<< "$r"; then echo "out-$1-$i" >> "$dir/outage/unknown";
           else echo "out-$1-$i" >> "$dir/outage/refused"; fi ;;
      *) echo "out-$1-$i $(status_of "$r")" >> "$dir/outage/other" ;;
    esac
    sleep 0.02
  done
}
outage_writer a & wa=$!
outage_writer b & wb=$!
sleep 1
pg_stop_immediate
sleep 2
pg_restart
wait "$wa" "$wb"
touch "$dir/outage/acked" "$dir/outage/refused" "$dir/outage/unknown" "$dir/outage/other"
[[ ! -s "$dir/outage/other" ]] || { echo "unexpected answers:"; cat "$dir/outage/other"; exit 1; }
[[ -s "$dir/outage/refused" ]] || echo "note: no write was refused during the outage"
queue_has_all() {  # side
  local q; q=$(call "$1" GET "/queue?include_done=true")
  while read -r t; do grep -qF "\"topic\":\"$t\"" <<< "$q" || return 1; done < "$dir/outage/acked"
  while read -r t; do grep -qF "\"topic\":\"$t\"" <<< "$q" && { echo "refused write present on $1: $t"; exit 1; }; done < "$dir/outage/refused"
  return 0
}
eventually 30 "acknowledged writes on a" queue_has_all a
eventually 30 "acknowledged writes on b" queue_has_all b
connected() { call "$1" GET "/projects/$id/status" | grep -qF '"connected":true'; }
eventually 30 "a reconnected" connected a
eventually 30 "b reconnected" connected b
echo "outage: $(wc -l < "$dir/outage/acked") acknowledged, $(wc -l < "$dir/outage/refused") refused, $(wc -l < "$dir/outage/unknown") unknown; both services caught up"

# ---- a service killed with -9 during writes ----
: > "$dir/kill-acked"
kill_writer() {
  for i in $(seq 1 300); do
    r=$(call a POST /vector-db/add-node "{\"context\":\"killed-note-$i\"}")
    case "$(status_of "$r")" in
      201) echo "killed-note-$i" >> "$dir/kill-acked" ;;
      000|"") return 0 ;;
    esac
  done
}
kill_writer & wk=$!
for _ in $(seq 1 100); do [[ -s "$dir/kill-acked" ]] && break; sleep 0.1; done
sleep 0.5
stop_side_hard a
wait "$wk" || true
start_side a
nodes_have_all() {  # side
  local nodes; nodes=$(call "$1" GET /vector-db/get-nodes)
  while read -r t; do grep -qF "\"context\":\"$t\"" <<< "$nodes" || return 1; done < "$dir/kill-acked"
}
eventually 30 "a serves every acknowledged note after its restart" nodes_have_all a
eventually 30 "b has every acknowledged note" nodes_have_all b
echo "kill -9: $(wc -l < "$dir/kill-acked") acknowledged notes all served after the restart"

# ---- secrets ----
if grep -rlF "$secret" "$dir/answers" "$dir/a/ekke.err" "$dir/b/ekke.err" "$dir/a/ekke.out" "$dir/b/ekke.out"; then
  echo "the password appeared in an answer or on standard error"; exit 1
fi
leaks=$(grep -rlF "$secret" "$dir/a/data" "$dir/b/data" | grep -v '/database.json$' || true)
[[ -z "$leaks" ]] || { echo "the password is in files other than database.json: $leaks"; exit 1; }
for side in a b; do
  mode=$(stat -c %a "$dir/$side/data/projects/$id/database.json")
  [[ "$mode" == 600 ]] || { echo "database.json on $side has mode $mode"; exit 1; }
done

# ---- a newer schema is refused and left alone ----
pg_psql "CREATE DATABASE newer" > /dev/null
pg_psql "CREATE TABLE ekke_schema (version bigint NOT NULL); INSERT INTO ekke_schema VALUES (99);" newer > /dev/null
newer="host=$PG_SOCKET_DIR dbname=newer user=postgres"
r=$(call b POST /projects "{\"name\":\"other\",\"database\":\"$newer\"}")
[[ "$(status_of "$r")" =~ ^4 ]] && grep -qF "newer than this service" <<< "$r" ||
  { echo "a newer schema was not refused clearly: $r"; exit 1; }
tables=$(pg_psql "SELECT count(*) FROM pg_tables WHERE tablename LIKE 'ekke_%'" newer | tr -d ' \n')
[[ "$tables" == 1 ]] || { echo "the newer database was changed ($tables tables)"; exit 1; }

(( SECONDS < deadline )) || echo "note: the test took longer than planned"
echo "shared project test passed"
