#!/bin/sh
# Regenerates tests/support/minisign/ with the real minisign tool: two throwaway key pairs (only
# the public keys are kept), a small index and signatures of it in both forms and with the
# trusted comments the signature tests need. Usage: make_minisign_fixtures.sh [output directory]
set -eu

out=${1:-$(dirname "$0")/minisign}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

minisign -G -W -p "$work/a.pub" -s "$work/a.key" >/dev/null
minisign -G -W -p "$work/b.pub" -s "$work/b.key" >/dev/null
cp "$work/a.pub" "$work/b.pub" "$out/"

printf '{"images":[{"id":"demo","url":"https://images.example.org/demo.qcow2","sha256":"%s"}]}\n' \
  "$(printf demo | sha256sum | cut -d' ' -f1)" >"$out/index.json"
printf '{"images":[]}\n' >"$out/other.json"

# sign NAME FILE KEY [minisign options...]: writes NAME.minisig for FILE.
sign() {
  name=$1 file=$2 key=$3
  shift 3
  minisign -S -s "$work/$key.key" -m "$out/$file" -x "$out/$name.minisig" "$@" >/dev/null
}

stamp=1790000000
sign index.json index.json a -t "timestamp:$stamp file:index.json"
sign legacy index.json a -l -t "timestamp:$stamp file:index.json"
sign by_b index.json b -t "timestamp:$((stamp + 60)) file:index.json"
sign other.json other.json a -t "timestamp:$stamp file:other.json"
sign no_timestamp index.json a -t "file:index.json"
sign future index.json a -t "timestamp:4102444800 file:index.json"
# minisign's own trusted comment: "timestamp:<now>\tfile:<name>\thashed".
sign default_comment index.json a
