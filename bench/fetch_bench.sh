#!/usr/bin/env bash
# Times `fetch` of a 1 GiB image over loopback HTTP from nginx (download and verification)
# against `curl -o` followed by `openssl dgst -sha256` of the same file in the same run, and
# reports the launcher's peak resident memory. Goals: ratio <= 1.15, peak RSS < 32 MiB.
#
# Usage: bench/fetch_bench.sh [LAUNCHER]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
# RUNS (default 5) sets how many times each side runs, alternately; the medians are compared.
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
cleanup() {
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

reference_run() {
  rm -f "$scratch/ref.qcow2"
  local t0 t1 ref
  sync
  t0=$(now)
  curl -s -o "$scratch/ref.qcow2" "$base/image.qcow2"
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

launcher_run() {
  rm -rf "$scratch/state"
  local t0 t1
  # Both sides start with no dirty pages left from the other one's writes.
  sync
  t0=$(now)
  run_measured "$launcher" --state "$scratch/state" --index-url "$base/index.json" fetch bench \
    > "$scratch/fetch.out" 2> "$scratch/fetch.err"
  t1=$(now)
  grep -qx "id=bench" "$scratch/fetch.out" || { cat "$scratch/fetch.err" >&2; exit 1; }
  cmp -s "$scratch/state/images/bench/base.qcow2" "$scratch/site/image.qcow2" ||
    { echo "fetch_bench: installed image differs" >&2; exit 1; }
  rm -rf "$scratch/state"
  calc "$t1 - $t0"
}

# Warm the page cache so that neither side pays for the first read of the served file.
cat "$scratch/site/image.qcow2" > /dev/null

refs=() launchers=() peak_kib=0
for i in $(seq "$runs"); do
  r=$(reference_run)
  l=$(launcher_run)
  kib=$(cat "$rss_file")
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
  printf 'run %d: curl+openssl %.3f s, launcher fetch %.3f s\n' "$i" "$r" "$l"
  refs+=("$r")
  launchers+=("$l")
done

# Medians, so that one run disturbed by other load on the machine does not decide the ratio.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ref_time=$(median "${refs[@]}")
launcher_time=$(median "${launchers[@]}")
ratio=$(calc "$launcher_time / $ref_time")
printf 'reference (curl -o, openssl dgst -sha256), median: %.3f s\n' "$ref_time"
printf 'launcher fetch (download + verify), median:        %.3f s\n' "$launcher_time"
printf 'ratio launcher/reference: %.3f (goal <= 1.15)\n' "$ratio"
printf 'launcher peak RSS: %.1f MiB (goal < 32 MiB)\n' "$(calc "$peak_kib / 1024")"
