#!/usr/bin/env bash
# Times the test suite of this tree against that of another commit, alternately in the same
# invocation, and prints each run and the medians: `ctest -j JOBS` of the normal build (goal at
# most 40 s on an idle machine with JOBS = nproc) and, with FULL=1, `scripts/test` with
# WRENHOLLOW_QUICK_TEST=1 (goal at most 3 minutes). Nothing is asserted: a busy machine only
# makes both sides slower.
#
# Usage: bench/suite_times.sh [REFERENCE]   (a commit; default: none, this tree only)
# RUNS (default 3) runs of each side; JOBS (default nproc) for ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

reference=${1:-}
runs=${RUNS:-3}
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# The seconds `"$@"` took; a failure is reported on stderr with the tests that failed.
seconds() {
  local start=$EPOCHREALTIME log=$work/run.log
  "$@" >"$log" 2>&1 || { echo "failed: $*" >&2; grep -E '\*\*\*|^FAILED' "$log" >&2 || true; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'
}

build() {  # builds the tree in $1 into $1/build
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$1/build" -j "$jobs" >/dev/null
}

trees=(".")
if [ -n "$reference" ]; then
  git archive "$reference" | tar -x -C "$work"
  trees+=("$work")
fi
for tree in "${trees[@]}"; do build "$tree"; done

declare -A ctest_times full_times
for ((i = 1; i <= runs; i++)); do
  for tree in "${trees[@]}"; do
    t=$(seconds bash -c "cd '$tree/build' && ctest -j $jobs --output-on-failure")
    ctest_times[$tree]+="$t "
    printf 'run %d %-9s ctest -j%s: %s s\n' "$i" "${tree/#$work/reference}" "$jobs" "$t"
    if [ "${FULL:-0}" = 1 ]; then
      t=$(seconds env WRENHOLLOW_QUICK_TEST=1 bash "$tree/scripts/test")
      full_times[$tree]+="$t "
      printf 'run %d %-9s scripts/test: %s s\n' "$i" "${tree/#$work/reference}" "$t"
    fi
  done
done
for tree in "${trees[@]}"; do
  # shellcheck disable=SC2086
  printf '%-9s median ctest -j%s: %s s (goal <= 40 s idle, with -j nproc)\n' \
    "${tree/#$work/reference}" "$jobs" "$(median ${ctest_times[$tree]})"
  if [ "${FULL:-0}" = 1 ]; then
    # shellcheck disable=SC2086
    printf '%-9s median scripts/test: %s s (goal <= 180 s idle)\n' "${tree/#$work/reference}" \
      "$(median ${full_times[$tree]})"
  fi
done
