#!/usr/bin/env bash
# GET /api/version on the real binary with wrk (2 threads x 50 connections), next to
# nginx serving a static file of the same body on loopback in the same run.
# Needs wrk and nginx (Debian: wrk, nginx-light); they are not test dependencies.
# Usage: http_throughput.sh path/to/ekke   (the service port 47821 must be free)
set -euo pipefail
ekke=$(realpath "$1")
for tool in wrk nginx; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        { echo "http throughput: $tool is not installed (apt-get install wrk nginx-light); skipped"; exit 0; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
ekke_pid="" nginx_pid=""
cleanup() {
    [ -n "$ekke_pid" ] && kill "$ekke_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/www" "$work/nginx"
(cd "$work/data" && exec "$ekke" >"$work/ekke.log" 2>&1) &
ekke_pid=$!
for _ in $(seq 1 100); do grep -q "API server ready" "$work/ekke.log" 2>/dev/null && break; sleep 0.1; done
grep -q "API server ready" "$work/ekke.log" || { echo "ekke did not start:"; cat "$work/ekke.log"; exit 1; }

body=$(curl -s http://127.0.0.1:47821/api/version)
printf '%s' "$body" >"$work/www/version.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    types { application/json json; }
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/start.log" &
nginx_pid=$!
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$port/version.json" >/dev/null && break; sleep 0.1; done

rate() { wrk -t2 -c50 -d5s "$1" | awk '/Requests\/sec/ {print $2}'; }
latency() { wrk -t1 -c1 -d3s --latency "$1" | awk '/ 50%/ {print $2}'; }
ekke_rps=$(rate http://127.0.0.1:47821/api/version)
nginx_rps=$(rate "http://127.0.0.1:$port/version.json")
ekke_p50=$(latency http://127.0.0.1:47821/api/version)
nginx_p50=$(latency "http://127.0.0.1:$port/version.json")
printf '%-44s %-26s %-40s %s\n' "GET /api/version, wrk 2 threads x 50 conns" "$ekke_rps req/s" \
    "nginx static file $nginx_rps req/s" "$(awk -v a="$ekke_rps" -v b="$nginx_rps" 'BEGIN {printf "%.0f%% of nginx", 100*a/b}')"
printf '%-44s %-26s %-40s\n' "GET /api/version, one connection, p50" "$ekke_p50" "nginx static file $nginx_p50"
