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

# A build without the test modules makes the job with clang: Ctrl-C while the compiler still
# writes its temporary objects leaves neither the compiler nor its objects behind. The stand-in
# compiler writes where a real one does (TMPDIR) and waits to be stopped.
bare="$scratch/bare-build"
mkdir -p "$bare/src/agent" "$scratch/bin"
ln -s "$build_dir/src/agent/lumaveste-agent" "$bare/src/agent/lumaveste-agent"
catalogue=src/agent_core/generated/agent_core/runners
mkdir -p "$bare/$catalogue"
cp -r "$build_dir/$catalogue/." "$bare/$catalogue/"
cat > "$scratch/bin/clang" <<'COMPILER'
#!/usr/bin/env bash
: > "${TMPDIR:-/tmp}/clang-object-$$.o"
exec sleep 600
COMPILER
chmod +x "$scratch/bin/clang"
PATH="$scratch/bin:$PATH" KELVO_RUN_BUILD_DIR="$bare" \
  "$source_dir/scripts/run" > "$scratch/out" 2>&1 &
run=$!
for _ in $(seq 600); do
  [ -n "$(find "$TMPDIR" -name 'clang-object-*' 2>/dev/null)" ] && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
[ -n "$(find "$TMPDIR" -name 'clang-object-*')" ] || fail "the job build did not start"
kill -INT "$run"
status=0
wait "$run" || status=$?
[ "$status" -ne 0 ] || fail "a run interrupted in its job build reported success"
expect_clean "after Ctrl-C during the job build"

# A build directory that is not one is told in words, and nothing runs.
for wrong in "$scratch/no-such-build" "$scratch/bin"; do
  status=0
  KELVO_RUN_BUILD_DIR="$wrong" "$source_dir/scripts/run" status > "$scratch/out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "KELVO_RUN_BUILD_DIR=$wrong: exit status $status, not 2"
  grep -q "KELVO_RUN_BUILD_DIR=$wrong" "$scratch/out" || fail "the refusal does not name $wrong"
  ! grep -q "line [0-9]*:" "$scratch/out" || fail "a raw shell error for $wrong"
done
echo "ok"
