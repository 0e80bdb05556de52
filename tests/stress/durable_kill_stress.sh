#!/usr/bin/env bash
# Kills the daemon -9 among concurrent writers of its grant list, run after run, and reports how
# many temporaries the kills left in its private directories and whether the next start left any.
# Not part of CI: it takes long.
#
#   tests/stress/durable_kill_stress.sh [build directory] [runs]
#
# Defaults: build/dev, 25 runs. Exits 1 when the next start left a temporary or the run failed.
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
runs=${2:-25}
export KELVO_SOURCE_DIR=$PWD
log=$(mktemp)
echo "durable kill stress: $runs runs, log in $log"
KELVO_DURABLE_KILL_RUNS=$runs timeout 1800 \
  "$build/tests/integration/kelvo_durable_write_integration_tests" \
  --gtest_filter='DurableWriteDaemon.KilledWriters*' >"$log" 2>&1
status=$?
grep -h "temporaries left by kills" "$log"
if [ "$status" -ne 0 ]; then
  echo "durable kill stress: the next start left a temporary or the run failed (see $log)"
  exit 1
fi
echo "durable kill stress: the next start left no temporary"
rm -f "$log"
