#!/usr/bin/env bash
# Times `fetch` of a 1 GiB image over loopback HTTP from nginx (download, digest and the flushes
# of a durable install) against reference runs of the curl and openssl programs, alternately in
# the same invocation, and reports the launcher's peak resident memory in each case:
#   fresh:        against `curl -o` + `sync` of the file + `openssl dgst -sha256` (goal <= 0.60)
#                 and against `curl -o` + `openssl dgst -sha256` (goal <= 0.80)
#   200 MB/s:     nginx limit_rate; against `curl -o` + `openssl dgst -sha256` (goal <= 0.85)
#   resume:       from a half-downloaded file; against `curl -C -` + `openssl` (goal <= 0.80)
#   loaded:       every core busy with `stress-ng --cpu $(nproc)`; against the floor under the
#                 same load, the slowest of the transfer (`curl -o /dev/null`), the hash (`openssl
#                 dgst -sha256` of the cached image) and the device's write (`sync` of a copy in
#                 the page cache) (goal <= 1.15); with REFERENCE set to another launcher (a build
#                 of an earlier commit), that one runs alongside
#   file:         a file:// index and image, copied whole at the speed of the disk; against `cp`
#                 then `sync` then `sha256sum` of the same file (goal <= 0.80)
# Peak RSS goal: < 32 MiB.
#
# Usage: bench/fetch_bench.sh [LAUNCHER]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
# RUNS (default 5) sets how many times each side runs, alternately; the medians are compared.
# CASES (default "fresh rate resume") picks the cases.
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=${1:-${WRENHOLLOW_LAUNCHER:-build/wrenhollow-emulator-launcher}}
[ -x "$launcher" ] || { echo "fetch_bench: no launcher at $launcher (build it first)" >&2; exit 1; }
launcher=$(cd "$(dirname "$launcher")" && pwd)/$(basename "$launcher")
for tool in nginx curl openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "fetch_bench: $tool is missing" >&2; exit 1; }
done
runs=${RUNS:-5}
size=$((1024 * 1024 * 1024))

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wrenhollow-fetch-bench.XXXXXX")
. bench/nginx.sh
stress_pid=
cleanup() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null
  stop_nginx
  rm -rf "$scratch"
}
trap cleanup EXIT
# nginx workers may run as an unprivileged user: let them read the site.
chmod 755 "$scratch"
mkdir -p "$scratch/site"

echo "fetch_bench: generating a 1 GiB image" >&2
head -c "$size" /dev/urandom > "$scratch/site/image.qcow2"
digest=$(openssl dgst -sha256 -r "$scratch/site/image.qcow2" | cut -d' ' -f1)
printf '%s  image.qcow2\n' "$digest" > "$scratch/site/image.qcow2.sha256"
chmod -R a+rX "$scratch/site"

start_nginx "$scratch/site" "$scratch/nginx"
base=http://127.0.0.1:$nginx_port

cat > "$scratch/site/index.json" <<EOF
{"images": [{"id": "bench", "label": "Bench image", "url": "$base/image.qcow2",
             "sha256": "$digest", "size": $size}]}
EOF
chmod a+r "$scratch/site/index.json"

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
less_than() { awk "BEGIN { exit !($1 < $2) }"; }

# Writes the first half of the image to $1, as an interrupted download leaves it.
half_file() { head -c $((size / 2)) "$scratch/site/image.qcow2" > "$1"; }

# reference_run PATH_PREFIX SYNC RESUME: curl, optionally `sync` of the file, then openssl.
reference_run() {
  local prefix=$1 flush=$2 resume=$3 t0 t1 ref
  rm -f "$scratch/ref.qcow2"
  [ "$resume" = 1 ] && half_file "$scratch/ref.qcow2"
  sync
  t0=$(now)
  if [ "$resume" = 1 ]; then
    curl -s -C - -o "$scratch/ref.qcow2" "$base$prefix/image.qcow2"
  else
    curl -s -o "$scratch/ref.qcow2" "$base$prefix/image.qcow2"
  fi
  [ "$flush" = 1 ] && sync "$scratch/ref.qcow2"
  ref=$(openssl dgst -sha256 -r "$scratch/ref.qcow2" | cut -d' ' -f1)
  t1=$(now)
  [ "$ref" = "$digest" ] || { echo "fetch_bench: reference digest differs" >&2; exit 1; }
  rm -f "$scratch/ref.qcow2"
  calc "$t1 - $t0"
}

# Peak RSS in KiB of the command, through /usr/bin/time -v or else by sampling /proc.
rss_file=$scratch/rss
run_measured() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v -o "$scratch/time.log" "$@"
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$scratch/time.log" > "$rss_file"
  else
    "$@" &
    local pid=$! peak=0 hwm
    while kill -0 "$pid" 2>/dev/null; do
      hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
      sleep 0.05
    done
    wait "$pid"
    echo "$peak" > "$rss_file"
  fi
}

# launcher_run INDEX RESUME [LAUNCHER]; INDEX is a path on nginx or a whole URL.
launcher_run() {
  local index=$1 resume=$2 program=${3:-$launcher} t0 t1
  rm -rf "$scratch/state"
  if [ "$resume" = 1 ]; then
    mkdir -p "$scratch/state/images/bench"
    half_file "$scratch/state/images/bench/base.qcow2.part"
    echo "$digest" > "$scratch/state/images/bench/base.qcow2.part.meta"
  fi
  # Both sides start with no dirty pages left from the other one's writes.
  sync
  t0=$(now)
  case $index in *://*) ;; *) index=$base/$index ;; esac
  run_measured "$program" --state "$scratch/state" --index-url "$index" fetch bench \
    > "$scratch/fetch.out" 2> "$scratch/fetch.err"
  t1=$(now)
  grep -qx "id=bench" "$scratch/fetch.out" || { cat "$scratch/fetch.err" >&2; exit 1; }
  cmp -s "$scratch/state/images/bench/base.qcow2" "$scratch/site/image.qcow2" ||
    { echo "fetch_bench: installed image differs" >&2; exit 1; }
  rm -rf "$scratch/state"
  calc "$t1 - $t0"
}

sed "s|$base/image.qcow2|$base/slow/image.qcow2|" "$scratch/site/index.json" > "$scratch/site/slow.json"
chmod a+r "$scratch/site/slow.json"

# Warm the page cache so that neither side pays for the first read of the served file.
cat "$scratch/site/image.qcow2" > /dev/null

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_case NAME INDEX PREFIX RESUME WITH_SYNC_REFERENCE GOAL_PLAIN [GOAL_SYNCED]
run_case() {
  local name=$1 index=$2 prefix=$3 resume=$4 synced=$5 goal=$6 goal_synced=${7:-}
  local plain=() flushed=() ours=() peak_kib=0 kib p f l
  for i in $(seq "$runs"); do
    p=$(reference_run "$prefix" 0 "$resume")
    f=
    [ "$synced" = 1 ] && f=$(reference_run "$prefix" 1 "$resume")
    l=$(launcher_run "$index" "$resume")
    kib=$(cat "$rss_file")
    [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
    printf '%s run %d: reference %.3f s%s, launcher fetch %.3f s\n' "$name" "$i" "$p" \
      "${f:+, reference with sync $f s}" "$l"
    plain+=("$p")
    [ -n "$f" ] && flushed+=("$f")
    ours+=("$l")
  done
  local ours_m plain_m
  ours_m=$(median "${ours[@]}")
  plain_m=$(median "${plain[@]}")
  printf '%s: launcher %.3f s, reference %.3f s, ratio %.3f (goal <= %s)\n' "$name" "$ours_m" \
    "$plain_m" "$(calc "$ours_m / $plain_m")" "$goal"
  if [ "$synced" = 1 ]; then
    local flushed_m
    flushed_m=$(median "${flushed[@]}")
    printf '%s: reference with sync %.3f s, ratio %.3f (goal <= %s)\n' "$name" "$flushed_m" \
      "$(calc "$ours_m / $flushed_m")" "$goal_synced"
  fi
  printf '%s: launcher peak RSS %.1f MiB (goal < 32 MiB)\n' "$name" "$(calc "$peak_kib / 1024")"
}

# The plain hash of the cached image: the floor of a download that hashes what it receives.
hash_run() {
  local t0 t1 ref
  t0=$(now)
  ref=$(openssl dgst -sha256 -r "$scratch/site/image.qcow2" | cut -d' ' -f1)
  t1=$(now)
  [ "$ref" = "$digest" ] || { echo "fetch_bench: digest of the cached image differs" >&2; exit 1; }
  calc "$t1 - $t0"
}

# The transfer alone: nginx to curl, the body thrown away.
transfer_run() {
  local t0 t1
  t0=$(now)
  curl -s -o /dev/null "$base/image.qcow2"
  t1=$(now)
  calc "$t1 - $t0"
}

# The device's write alone: a copy made in the page cache, then flushed.
write_run() {
  local t0 t1
  rm -f "$scratch/copy.qcow2"
  cp "$scratch/site/image.qcow2" "$scratch/copy.qcow2"
  t0=$(now)
  sync "$scratch/copy.qcow2"
  t1=$(now)
  rm -f "$scratch/copy.qcow2"
  calc "$t1 - $t0"
}

max3() { printf '%s\n' "$@" | sort -g | tail -1; }

loaded_case() {
  command -v stress-ng >/dev/null || { echo "fetch_bench: stress-ng is missing" >&2; exit 1; }
  local reference=${REFERENCE:-} hashes=() transfers=() writes=() floors=() ours=() theirs=()
  local h c w l r
  stress-ng --cpu "$(nproc)" --timeout 1800 --quiet &
  stress_pid=$!
  for i in $(seq "$runs"); do
    h=$(hash_run)
    c=$(transfer_run)
    w=$(write_run)
    sync
    l=$(launcher_run index.json 0)
    r=
    [ -n "$reference" ] && r=$(launcher_run index.json 0 "$reference")
    printf 'loaded run %d: curl %.3f s, SHA-256 %.3f s, sync %.3f s, launcher fetch %.3f s%s\n' \
      "$i" "$c" "$h" "$w" "$l" "${r:+, reference fetch $r s}"
    hashes+=("$h")
    transfers+=("$c")
    writes+=("$w")
    floors+=("$(max3 "$h" "$c" "$w")")
    ours+=("$l")
    [ -n "$r" ] && theirs+=("$r")
  done
  kill "$stress_pid"
  wait "$stress_pid" 2>/dev/null || true
  stress_pid=
  local ours_m hash_m floor_m
  ours_m=$(median "${ours[@]}")
  hash_m=$(median "${hashes[@]}")
  floor_m=$(median "${floors[@]}")
  printf 'loaded: medians curl %.3f s, SHA-256 %.3f s, sync %.3f s: floor %.3f s\n' \
    "$(median "${transfers[@]}")" "$hash_m" "$(median "${writes[@]}")" "$floor_m"
  printf 'loaded: launcher %.3f s, floor %.3f s, ratio %.3f (goal <= 1.15)\n' "$ours_m" \
    "$floor_m" "$(calc "$ours_m / $floor_m")"
  if [ -n "$reference" ]; then
    local theirs_m
    theirs_m=$(median "${theirs[@]}")
    printf 'loaded: reference %.3f s, ratio to the floor %.3f; launcher / reference %.3f\n' \
      "$theirs_m" "$(calc "$theirs_m / $floor_m")" "$(calc "$ours_m / $theirs_m")"
  fi
}

# cp, then sync, then sha256sum of the copy: the plain way to take a file image durably.
copy_run() {
  local t0 t1 ref
  rm -f "$scratch/copy.qcow2"
  sync
  t0=$(now)
  cp "$scratch/site/image.qcow2" "$scratch/copy.qcow2"
  sync "$scratch/copy.qcow2"
  ref=$(sha256sum "$scratch/copy.qcow2" | cut -d' ' -f1)
  t1=$(now)
  [ "$ref" = "$digest" ] || { echo "fetch_bench: digest of the copy differs" >&2; exit 1; }
  rm -f "$scratch/copy.qcow2"
  calc "$t1 - $t0"
}

file_case() {
  local index="file://$scratch/site/file.json" copies=() ours=() c l
  sed "s|$base/image.qcow2|file://$scratch/site/image.qcow2|" "$scratch/site/index.json" \
    > "$scratch/site/file.json"
  for i in $(seq "$runs"); do
    c=$(copy_run)
    l=$(launcher_run "$index" 0)
    printf 'file run %d: cp + sync + sha256sum %.3f s, launcher fetch %.3f s\n' "$i" "$c" "$l"
    copies+=("$c")
    ours+=("$l")
  done
  local ours_m copy_m
  ours_m=$(median "${ours[@]}")
  copy_m=$(median "${copies[@]}")
  printf 'file: launcher %.3f s, cp + sync + sha256sum %.3f s, ratio %.3f (goal <= 0.80)\n' \
    "$ours_m" "$copy_m" "$(calc "$ours_m / $copy_m")"
  printf 'file: launcher peak RSS %.1f MiB (goal < 32 MiB)\n' "$(calc "$(cat "$rss_file") / 1024")"
}

for c in ${CASES:-fresh rate resume}; do
  case $c in
    fresh) run_case "fresh" index.json "" 0 1 0.80 0.60 ;;
    rate) run_case "200 MB/s" slow.json /slow 0 0 0.85 ;;
    resume) run_case "resume" index.json "" 1 0 0.80 ;;
    loaded) loaded_case ;;
    file) file_case ;;
  esac
done
