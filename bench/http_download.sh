#!/usr/bin/env bash
# Serves a 1 GiB file from nginx on loopback and times http_download against `curl -o` on it.
# Usage: bench/http_download.sh [BENCH_BINARY] [SIZE_MIB=1024]
#   BENCH_BINARY defaults to $BUILD_DIR/bench/http_download_bench (BUILD_DIR: build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-${BUILD_DIR:-$here/../build}/bench/http_download_bench}
size_mib=${2:-1024}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$bench" ] || { echo "http_download.sh: build the http_download_bench target first ($bench)" >&2; exit 1; }
[ -x "$nginx" ] || { echo "http_download.sh: nginx is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wrenhollow-bench-XXXXXX")
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out"
# Real data rather than a sparse file, so the server reads the disk like a real image server.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/image.qcow2"

# A port that was free a moment ago; nginx failing to bind is retried with another.
for attempt in 1 2 3 4 5; do
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
  "$nginx" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -s -f --noproxy '*' -o /dev/null -r 0-0 "http://127.0.0.1:$port/image.qcow2"; then
      break 2
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "http_download.sh: nginx did not start" >&2; cat "$work/error.log" >&2; exit 1; }

"$bench" "http://127.0.0.1:$port/image.qcow2" "$work/out/image.qcow2" 3
