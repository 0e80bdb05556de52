#!/usr/bin/env bash
# The README's walk-through as written, against this build, so it cannot rot: the hub's join
# code, the join, the daemon's first accepted beat, readiness, a clean stop and the leave, each
# step waiting for what the next needs, and at the end nothing left of what it made (one of its
# folders holds the development CA's key): its temporary directories go where nothing else does.
# Usage: readme_walk_through_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$source_dir"
python3 tools/readme_walk_through.py README.md > "$scratch/walk-through.sh"
mkdir "$scratch/tmp"
status=0
agent="$build_dir/src/agent/lumaveste-agent" HOME="$scratch" TMPDIR="$scratch/tmp" \
  bash -eu -o pipefail "$scratch/walk-through.sh" > "$scratch/out" 2>&1 || status=$?

fail() {
  echo "FAIL: $*" >&2
  cat "$scratch/out" >&2
  exit 1
}
[ "$status" -eq 0 ] || fail "the walk-through ended with status $status"
grep -q '"status":"joined"' "$scratch/out" || fail "join did not print joined"
grep -q '^not-ready · answers\|^attention · answers\|^ready · answers' "$scratch/out" ||
  fail "readiness printed no verdict"
grep -q '"schemaVersion":"kelvo.agent-leave-receipt/1".*"status":"left"' "$scratch/out" ||
  fail "leave printed no receipt"
left=$(ls -A "$scratch/tmp")
[ -z "$left" ] || fail "the walk-through left behind: $left"
echo "the walk-through ran as written"
