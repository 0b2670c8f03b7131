#!/usr/bin/env bash
# Times a delta update (`fetch --update` of an image published with a zsync control file, from
# an older installed image with 5% of its 64 KiB clusters changed) against Debian's zsync client
# (`zsync -i OLD URL`) on the same old file, control file and nginx, alternately in the same
# invocation; bytes are counted by nginx's access log:
#   unthrottled:  delta time / zsync time (goal <= 0.5), delta bytes / zsync bytes (goal <= 1)
#   20 MB/s:      the same through a 20 MB/s link (goals <= 0.5 and <= 1)
#   20 MB/s:      delta time / the launcher's own whole download (goal <= 0.15)
#   20 MB/s:      the same delta from a server that answers one range a request (nginx's
#                 max_ranges 1: several ranges get the whole file) / from the multi-range one
#                 (goal <= 1.25), and / the whole download (goal <= 0.2)
# The 20 MB/s link is bench/link_limit.py, one bandwidth shared by every connection: nginx's
# limit_rate counts per request and lets each start with a second's worth at once, so requests
# of a megabyte or two, as both clients send, would not be held to the rate at all.
#
# Usage: bench/delta_bench.sh [LAUNCHER]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
# RUNS (default 3) sets how many times each side runs; the medians are compared.
# SIZE_MIB (default 256) sets the image size.
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=${1:-${WRENHOLLOW_LAUNCHER:-build/wrenhollow-emulator-launcher}}
[ -x "$launcher" ] || { echo "delta_bench: no launcher at $launcher (build it first)" >&2; exit 1; }
launcher=$(cd "$(dirname "$launcher")" && pwd)/$(basename "$launcher")
for tool in nginx zsync zsyncmake openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "delta_bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
runs=${RUNS:-3}
size=$(( ${SIZE_MIB:-256} * 1024 * 1024 ))

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wrenhollow-delta-bench.XXXXXX")
. bench/nginx.sh
link_pid=
cleanup() {
  if [ -n "$link_pid" ]; then
    exec {link_hold}>&- 2>/dev/null || true
    wait "$link_pid" 2>/dev/null || true
  fi
  stop_nginx
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 755 "$scratch"
mkdir -p "$scratch/site"

echo "delta_bench: generating a $((size >> 20)) MiB image and its update" >&2
/usr/bin/python3 - "$scratch" "$size" <<'EOF'
import os, random, sys
scratch, size = sys.argv[1], int(sys.argv[2])
cluster = 64 * 1024
old = bytearray(os.urandom(size))
with open(os.path.join(scratch, "old.qcow2"), "wb") as f:
    f.write(old)
rng = random.Random(1)
for c in rng.sample(range(size // cluster), size // cluster // 20):
    old[c * cluster:(c + 1) * cluster] = os.urandom(cluster)
with open(os.path.join(scratch, "site", "image.qcow2"), "wb") as f:
    f.write(old)
EOF
digest=$(openssl dgst -sha256 -r "$scratch/site/image.qcow2" | cut -d' ' -f1)
old_digest=$(openssl dgst -sha256 -r "$scratch/old.qcow2" | cut -d' ' -f1)
# Relative, so that zsync fetches the image from where it took the control file (the link too).
zsyncmake -u image.qcow2 -o "$scratch/site/image.qcow2.zsync" "$scratch/site/image.qcow2" \
  >/dev/null 2>&1
cp "$scratch/old.qcow2" "$scratch/site/old.qcow2"
chmod -R a+rX "$scratch/site"

NGINX_BYTES_LOG=1 start_nginx "$scratch/site" "$scratch/nginx"
base=http://127.0.0.1:$nginx_port
access_log=$scratch/nginx/access.log
# Runs until its standard input closes: the descriptor `link_hold` keeps it open.
mkfifo "$scratch/link.in" "$scratch/link.out"
/usr/bin/python3 bench/link_limit.py "$nginx_port" 20000000 7200 \
  <"$scratch/link.in" >"$scratch/link.out" &
link_pid=$!
exec {link_hold}>"$scratch/link.in"
read -r -t 30 link_port <"$scratch/link.out" ||
  { echo "delta_bench: the link did not start" >&2; exit 1; }
slow=http://127.0.0.1:$link_port

cat > "$scratch/index-fast.json" <<EOF
{"images": [{"id": "bench", "label": "Bench image", "url": "$base/image.qcow2",
             "sha256": "$digest", "size": $size, "zsync": "image.qcow2.zsync"}]}
EOF
cat > "$scratch/index-slow.json" <<EOF
{"images": [{"id": "bench", "label": "Bench image", "url": "$slow/image.qcow2",
             "sha256": "$digest", "size": $size, "zsync": "image.qcow2.zsync"}]}
EOF
cat > "$scratch/index-slow-one.json" <<EOF
{"images": [{"id": "bench", "label": "Bench image", "url": "$slow/one/image.qcow2",
             "sha256": "$digest", "size": $size, "zsync": "image.qcow2.zsync"}]}
EOF
cat > "$scratch/index-slow-whole.json" <<EOF
{"images": [{"id": "bench", "label": "Bench image", "url": "$slow/image.qcow2",
             "sha256": "$digest", "size": $size}]}
EOF
cat > "$scratch/index-old.json" <<EOF
{"images": [{"id": "bench", "label": "Bench image", "url": "$base/old.qcow2",
             "sha256": "$old_digest", "size": $size}]}
EOF

# A state directory with the old image installed, copied for every run.
"$launcher" --state "$scratch/state-old" --index-url "file://$scratch/index-old.json" \
  fetch bench >/dev/null 2>&1
chmod -R a+rX "$scratch"

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Body bytes nginx sent for the image files since line $1 of the access log.
image_bytes_since() {
  tail -n +"$(($1 + 1))" "$access_log" | awk '$1 ~ /image\.qcow2$/ { s += $3 } END { print s + 0 }'
}
log_lines() { wc -l < "$access_log" 2>/dev/null || echo 0; }

# delta_run INDEX: seconds of one `fetch --update` from the old image; its image bytes go to
# $scratch/bytes (the runs are timed in a subshell).
delta_run() {
  rm -rf "$scratch/state"
  cp -a "$scratch/state-old" "$scratch/state"
  sync
  local mark start end
  mark=$(log_lines)
  start=$(now)
  "$launcher" --state "$scratch/state" --index-url "file://$scratch/$1" fetch bench --update \
    >/dev/null 2>"$scratch/delta.err" || { cat "$scratch/delta.err" >&2; exit 1; }
  end=$(now)
  grep -q "no delta update" "$scratch/delta.err" && { cat "$scratch/delta.err" >&2; exit 1; }
  image_bytes_since "$mark" > "$scratch/bytes"
  calc "$end - $start"
}

# zsync_run BASE: seconds of `zsync -i OLD URL` for the control file under BASE; bytes as above.
zsync_run() {
  rm -rf "$scratch/zs"
  mkdir -p "$scratch/zs"
  cp "$scratch/old.qcow2" "$scratch/zs/old.qcow2"
  sync
  local mark start end
  mark=$(log_lines)
  start=$(now)
  (cd "$scratch/zs" && zsync -q -i old.qcow2 -o new.qcow2 "$1/image.qcow2.zsync" \
    >/dev/null 2>&1)
  end=$(now)
  cmp -s "$scratch/zs/new.qcow2" "$scratch/site/image.qcow2" ||
    { echo "delta_bench: zsync made other bytes" >&2; exit 1; }
  image_bytes_since "$mark" > "$scratch/bytes"
  calc "$end - $start"
}

# whole_run: seconds of the launcher's whole download at 20 MB/s, into a fresh state directory.
whole_run() {
  rm -rf "$scratch/state-whole"
  local start end
  start=$(now)
  "$launcher" --state "$scratch/state-whole" --index-url "file://$scratch/index-slow-whole.json" \
    fetch bench >/dev/null 2>&1
  end=$(now)
  calc "$end - $start"
}

report() {
  local name=$1 delta=$2 zsync=$3 dbytes=$4 zbytes=$5
  printf '%-12s delta %7.2fs %10d B   zsync %7.2fs %10d B   time %.3f (goal <= 0.5)   bytes %.3f (goal <= 1)\n' \
    "$name" "$delta" "$dbytes" "$zsync" "$zbytes" "$(calc "$delta / $zsync")" \
    "$(calc "$dbytes / ($zbytes > 0 ? $zbytes : 1)")"
}

for case in fast slow; do
  server=$base
  [ "$case" = slow ] && server=$slow
  deltas=() zsyncs=()
  for ((i = 0; i < runs; i++)); do
    deltas+=("$(delta_run "index-$case.json")")
    dbytes=$(cat "$scratch/bytes")
    zsyncs+=("$(zsync_run "$server")")
    zbytes=$(cat "$scratch/bytes")
  done
  d=$(printf '%s\n' "${deltas[@]}" | median)
  z=$(printf '%s\n' "${zsyncs[@]}" | median)
  report "$([ "$case" = fast ] && echo unthrottled || echo "20 MB/s")" "$d" "$z" "$dbytes" "$zbytes"
  [ "$case" = slow ] && slow_delta=$d
done

wholes=()
for ((i = 0; i < runs; i++)); do wholes+=("$(whole_run)"); done
w=$(printf '%s\n' "${wholes[@]}" | median)
printf '%-12s delta %7.2fs   whole download %7.2fs   time %.3f (goal <= 0.15)\n' \
  "20 MB/s" "$slow_delta" "$w" "$(calc "$slow_delta / $w")"

ones=()
for ((i = 0; i < runs; i++)); do
  ones+=("$(delta_run index-slow-one.json)")
  obytes=$(cat "$scratch/bytes")
done
o=$(printf '%s\n' "${ones[@]}" | median)
printf '%-12s one range a request %7.2fs %10d B   multi-range %7.2fs   time %.3f (goal <= 1.25)\n' \
  "20 MB/s" "$o" "$obytes" "$slow_delta" "$(calc "$o / $slow_delta")"
printf '%-12s one range a request %7.2fs   whole download %7.2fs   time %.3f (goal <= 0.2)\n' \
  "20 MB/s" "$o" "$w" "$(calc "$o / $w")"
