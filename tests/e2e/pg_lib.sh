# A throwaway PostgreSQL 15 server for the scripts that run the real binary: a fresh
# cluster under <dir>/pg, reachable only through a Unix socket in <dir>/pg/sock (no TCP).
# As root the server runs as the `postgres` user (it refuses root); otherwise as the
# caller. Source this file, then:
#
#   pg_start "$dir"        # initdb + start; sets PG_CONNINFO, PG_SOCKET_DIR, PG_DATA
#   pg_stop_immediate      # every backend dies at once, as in a crash
#   pg_restart             # starts again on the same data
#   pg_cleanup             # stops the server if it runs and removes <dir>/pg
#
# pg_available answers 0 when the server programs (and, as root, the postgres user) exist.

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"
PG_ROOT=""
PG_DATA=""
PG_SOCKET_DIR=""
PG_CONNINFO=""

pg_available() {
  local p
  for p in initdb pg_ctl postgres psql; do
    [[ -x "$PG_BIN/$p" ]] || { echo "PostgreSQL 15 is not installed (no $PG_BIN/$p)"; return 1; }
  done
  if [[ $(id -u) -eq 0 ]]; then
    id postgres > /dev/null 2>&1 || { echo "running as root and no postgres user"; return 1; }
    command -v runuser > /dev/null || { echo "running as root and no runuser"; return 1; }
  fi
  return 0
}

# Runs a server program as the user the server runs as.
pg_as_server_user() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd "$PG_ROOT" && runuser -u postgres -- "$@")
  else
    (cd "$PG_ROOT" && "$@")
  fi
}

pg_start() {  # dir
  pg_available || return 1
  PG_ROOT="$1/pg"
  PG_DATA="$PG_ROOT/data"
  PG_SOCKET_DIR="$PG_ROOT/sock"
  PG_CONNINFO="host=$PG_SOCKET_DIR dbname=postgres user=postgres"
  mkdir -p "$PG_SOCKET_DIR" || return 1
  if [[ $(id -u) -eq 0 ]]; then
    # The server user must reach its folder through the caller's (often mode 0700).
    chmod a+x "$1" || return 1
    chown -R postgres: "$PG_ROOT" || return 1
  fi
  pg_as_server_user "$PG_BIN/initdb" -D "$PG_DATA" -U postgres --auth=trust --encoding=UTF8 \
    --locale=C --no-sync --no-instructions > "$PG_ROOT/initdb.log" 2>&1 \
    || { echo "initdb failed:"; cat "$PG_ROOT/initdb.log"; return 1; }
  cat >> "$PG_DATA/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$PG_SOCKET_DIR'
fsync = off
shared_buffers = 16MB
EOF
  pg_restart
}

pg_restart() {
  pg_as_server_user "$PG_BIN/pg_ctl" -D "$PG_DATA" -l "$PG_ROOT/server.log" -w -t 60 start \
    > "$PG_ROOT/pg_ctl.log" 2>&1 \
    || { echo "pg_ctl start failed:"; cat "$PG_ROOT/pg_ctl.log" "$PG_ROOT/server.log"; return 1; }
}

pg_stop_immediate() {
  pg_as_server_user "$PG_BIN/pg_ctl" -D "$PG_DATA" -m immediate -w -t 60 stop \
    > "$PG_ROOT/pg_ctl.log" 2>&1 \
    || { echo "pg_ctl stop failed:"; cat "$PG_ROOT/pg_ctl.log"; return 1; }
}

# Safe to call more than once and after a failed start; never fails the caller's cleanup.
pg_cleanup() {
  [[ -n "$PG_ROOT" && -d "$PG_ROOT" ]] || return 0
  if [[ -f "$PG_DATA/postmaster.pid" ]]; then
    pg_as_server_user "$PG_BIN/pg_ctl" -D "$PG_DATA" -m immediate -w -t 60 stop > /dev/null 2>&1 || true
  fi
  rm -rf "$PG_ROOT"
  PG_ROOT=""
  return 0
}

# Runs SQL through psql as the superuser; prints the rows unaligned, without headers.
pg_psql() {  # sql [database]
  "$PG_BIN/psql" -X -A -t -q -v ON_ERROR_STOP=1 \
    -d "host=$PG_SOCKET_DIR dbname=${2:-postgres} user=postgres connect_timeout=10" -c "$1"
}
