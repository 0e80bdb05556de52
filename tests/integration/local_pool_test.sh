#!/usr/bin/env bash
# scripts/run alone against this build: the job's result is accepted and the outputs match; then
# a run interrupted once the daemon is up. Either way nothing may be left running or on disk.
# Usage: local_pool_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The script's temporary directory lands here, so leftovers are easy to find.
export TMPDIR="$scratch/tmp" KELVO_RUN_BUILD_DIR="$build_dir"
mkdir "$TMPDIR"

fail() {
  echo "FAIL: $*" >&2
  cat "$scratch/out" >&2
  exit 1
}

# Every process whose command line or environment names the temporary directory.
# The search names the directory neither in its arguments nor in its environment.
leftovers() {
  local found
  printf '%s\n' "$TMPDIR" > "$scratch/pattern"
  for found in $(env -u TMPDIR grep -lsFf "$scratch/pattern" /proc/[0-9]*/cmdline \
                   /proc/[0-9]*/environ); do
    { tr '\0' ' ' < "${found%/*}/cmdline" && echo; } 2>/dev/null || true
  done
}

expect_clean() {
  local left
  left=$(leftovers)
  [ -z "$left" ] || fail "$1: still running: $left"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "$1: left on disk: $(ls -A "$TMPDIR")"
}

status=0
"$source_dir/scripts/run" > "$scratch/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "scripts/run exited with $status"
for line in "hub up" "joined" "session held with the hub" "job claimed" \
            "result accepted by the hub" "outputs match" "daemon stopped"; do
  grep -q "$line" "$scratch/out" || fail "no \"$line\" in the output"
done
expect_clean "after a whole run"

"$source_dir/scripts/run" > "$scratch/out" 2>&1 &
run=$!
for _ in $(seq 600); do
  grep -q "daemon started" "$scratch/out" && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
grep -q "daemon started" "$scratch/out" || fail "the daemon did not start"
kill -INT "$run"
status=0
wait "$run" || status=$?
[ "$status" -ne 0 ] || fail "an interrupted run reported success"
grep -q "interrupted (SIGINT)" "$scratch/out" || fail "the interruption was not reported"
expect_clean "after Ctrl-C"
echo "ok"
