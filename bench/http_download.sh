#!/usr/bin/env bash
# Serves a 1 GiB file from nginx on loopback and times http_download against `curl -o` on it.
# Usage: bench/http_download.sh [BENCH_BINARY] [SIZE_MIB=1024]
#   BENCH_BINARY defaults to $BUILD_DIR/bench/http_download_bench (BUILD_DIR: build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-${BUILD_DIR:-$here/../build}/bench/http_download_bench}
size_mib=${2:-1024}
[ -x "$bench" ] || { echo "http_download.sh: build the http_download_bench target first ($bench)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wrenhollow-bench-XXXXXX")
. "$here/nginx.sh"
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out"
# Real data rather than a sparse file, so the server reads the disk like a real image server.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/image.qcow2"

start_nginx "$work/www" "$work/nginx"

"$bench" "http://127.0.0.1:$nginx_port/image.qcow2" "$work/out/image.qcow2" 3
