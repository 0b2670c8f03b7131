#!/usr/bin/env bash
# Times `fetch` of an image from nginx on loopback over four connections against the same build
# with `--connections 1`, and at the 50 MB/s cap against `aria2c -x4 --checksum=sha-256=...`,
# alternately in the same invocation; the medians are compared:
#   50 MB/s per connection (nginx limit_rate): 4 connections <= 0.30 of 1, <= 0.50 of aria2c
#   200 MB/s per connection:                   4 connections <= 0.40 of 1
#   open link:                                 4 connections <= 1.03 of 1
# Each case also times four `curl -r` requests at once (the wire's floor for 4 connections); the
# 50 MB/s case splits aria2c's time into its transfer and its checksum and times
# `--connections $MORE_CONNECTIONS` (default 8) against aria2c -x4.
#
# Usage: bench/segments_bench.sh [LAUNCHER]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
# RUNS (default 3) runs of each side; SIZE_MIB (default 1024) the image size; CASES (default
# "50m 200m open") the cases.
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=${1:-${WRENHOLLOW_LAUNCHER:-build/wrenhollow-emulator-launcher}}
[ -x "$launcher" ] || { echo "segments_bench: no launcher at $launcher (build it first)" >&2; exit 1; }
launcher=$(cd "$(dirname "$launcher")" && pwd)/$(basename "$launcher")
for tool in nginx openssl aria2c curl /usr/bin/time; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "segments_bench: $tool is missing" >&2; exit 1; }
done
runs=${RUNS:-3}
size=$(( ${SIZE_MIB:-1024} * 1024 * 1024 ))

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wrenhollow-segments-bench.XXXXXX")
. bench/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 755 "$scratch"
mkdir -p "$scratch/site"

echo "segments_bench: generating a $((size >> 20)) MiB image" >&2
head -c "$size" /dev/urandom > "$scratch/site/image.qcow2"
digest=$(openssl dgst -sha256 -r "$scratch/site/image.qcow2" | cut -d' ' -f1)
printf '%s  image.qcow2\n' "$digest" > "$scratch/site/image.qcow2.sha256"
chmod -R a+rX "$scratch/site"
cat "$scratch/site/image.qcow2" > /dev/null

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# launcher_run CONNECTIONS PREFIX
launcher_run() {
  local connections=$1 prefix=$2 t0 t1
  rm -rf "$scratch/state"
  cat > "$scratch/site/index.json" <<JSON
{"images": [{"id": "bench", "label": "Bench image", "url": "$base$prefix/image.qcow2",
             "sha256": "$digest", "size": $size}]}
JSON
  chmod a+r "$scratch/site/index.json"
  sync
  t0=$(now)
  "$launcher" --state "$scratch/state" --index-url "$base/index.json" \
    --connections "$connections" fetch bench > "$scratch/fetch.out" 2> "$scratch/fetch.err"
  t1=$(now)
  grep -qx "id=bench" "$scratch/fetch.out" || { cat "$scratch/fetch.err" >&2; exit 1; }
  rm -rf "$scratch/state"
  calc "$t1 - $t0"
}

# aria2c_run PREFIX [CHECK]: the seconds of `aria2c -x4`, with the checksum unless CHECK is 0;
# its CPU seconds (user + system) go to $scratch/aria2c.cpu.
aria2c_run() {
  local prefix=$1 check=() t0 t1
  [ "${2:-1}" = 0 ] || check=(--checksum="sha-256=$digest")
  rm -rf "$scratch/aria"
  mkdir -p "$scratch/aria"
  sync
  t0=$(now)
  /usr/bin/time -f '%U %S' -o "$scratch/aria2c.time" \
    aria2c -q -x4 -s4 "${check[@]}" --file-allocation=none -d "$scratch/aria" -o image.qcow2 \
    "$base$prefix/image.qcow2"
  t1=$(now)
  awk '{ print $1 + $2 }' "$scratch/aria2c.time" > "$scratch/aria2c.cpu"
  rm -rf "$scratch/aria"
  calc "$t1 - $t0"
}

# The wire's own floor: four `curl -r` requests at once, a quarter of the image each.
curl_ranges_run() {
  local prefix=$1 quarter=$((size / 4)) t0 t1 pids=() c
  t0=$(now)
  for c in 0 1 2 3; do
    curl -s -o /dev/null -r "$((c * quarter))-$(((c + 1) * quarter - 1))" \
      "$base$prefix/image.qcow2" &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(now)
  calc "$t1 - $t0"
}

# run_case KEY NAME RATE PREFIX GOAL_ONE [GOAL_ARIA2C]
run_case() {
  local key=$1 name=$2 rate=$3 prefix=$4 goal=$5 goal_aria=${6:-} more=${MORE_CONNECTIONS:-8}
  local one=() four=() wire=() aria=() plain=() cpu=() many=() o f w a p m
  stop_nginx
  NGINX_SLOW_RATE=$rate start_nginx "$scratch/site" "$scratch/nginx-$key"
  base=http://127.0.0.1:$nginx_port
  for i in $(seq "$runs"); do
    o=$(launcher_run 1 "$prefix")
    f=$(launcher_run 4 "$prefix")
    w=$(curl_ranges_run "$prefix")
    a= p= m=
    if [ -n "$goal_aria" ]; then
      a=$(aria2c_run "$prefix")
      cpu+=("$(cat "$scratch/aria2c.cpu")")
      p=$(aria2c_run "$prefix" 0)
      m=$(launcher_run "$more" "$prefix")
    fi
    printf '%s run %d: --connections 1 %.3f s, --connections 4 %.3f s, 4 curl ranges %.3f s%s\n' \
      "$name" "$i" "$o" "$f" "$w" \
      "${a:+, aria2c -x4 $a s (without the checksum $p s), --connections $more $m s}"
    one+=("$o")
    four+=("$f")
    wire+=("$w")
    [ -n "$a" ] && aria+=("$a") plain+=("$p") many+=("$m")
  done
  local mo mf mw
  mo=$(median "${one[@]}")
  mf=$(median "${four[@]}")
  mw=$(median "${wire[@]}")
  printf '%s: median 4 connections %.3f s / 1 connection %.3f s = %.3f (goal <= %s)\n' \
    "$name" "$mf" "$mo" "$(calc "$mf / $mo")" "$goal"
  printf '%s: median 4 connections %.3f s / 4 curl ranges without a hash or a file %.3f s = %.3f\n' \
    "$name" "$mf" "$mw" "$(calc "$mf / $mw")"
  if [ -n "$goal_aria" ]; then
    local ma mp mc mm
    ma=$(median "${aria[@]}")
    mp=$(median "${plain[@]}")
    mc=$(median "${cpu[@]}")
    mm=$(median "${many[@]}")
    printf '%s: median 4 connections %.3f s / aria2c -x4 %.3f s = %.3f (goal <= %s)\n' \
      "$name" "$mf" "$ma" "$(calc "$mf / $ma")" "$goal_aria"
    # nginx's "m" is 1048576 bytes: 4 connections at the cap move the image in `floor` seconds.
    local floor
    floor=$(calc "$size / (4 * ${rate%m} * 1048576)")
    printf '%s: aria2c -x4 is %.3f s of transfer (without the checksum) and %.3f s of its checksum' \
      "$name" "$mp" "$(calc "$ma - $mp")"
    printf ' read back after the transfer, %.3f s of CPU; 4 connections at the cap need %.3f s,' \
      "$mc" "$floor"
    printf ' so at 4 connections the ratio cannot go below %.3f\n' "$(calc "$floor / $ma")"
    printf '%s: median --connections %s %.3f s / aria2c -x4 %.3f s = %.3f\n' "$name" "$more" "$mm" \
      "$ma" "$(calc "$mm / $ma")"
  fi
}

for c in ${CASES:-50m 200m open}; do
  case $c in
    50m) run_case 50m "50 MB/s cap" 50m /slow 0.30 0.50 ;;
    200m) run_case 200m "200 MB/s cap" 200m /slow 0.40 ;;
    open) run_case open "open link" 200m "" 1.03 ;;
    *) echo "segments_bench: unknown case $c" >&2; exit 1 ;;
  esac
done
