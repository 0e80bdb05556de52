#!/usr/bin/env bash
# Stops daemons in the middle of their hub calls, many at once and many times over: each stream
# runs the stop table (a session, a beat, a serving key, pool statistics, a lane read, a control
# verb and a credential rotation, each held by a peer that never answers, then SIGTERM) round
# after round, and the script counts the rounds in which any daemon crashed, aborted, hung or
# left a sanitizer report. Not part of CI: it takes long.
#
#   tests/stress/stop_stress.sh [build directory] [streams] [rounds]
#
# Defaults: build/dev, 10 streams, 50 rounds; KELVO_STRESS_FILTER picks other rows. Exits 1 when
# any round failed.
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
streams=${2:-10}
rounds=${3:-50}
export KELVO_SOURCE_DIR=$PWD
filter=${KELVO_STRESS_FILTER:-'HeldInTurn/DaemonStop.*'}
log_dir=$(mktemp -d)
echo "stop stress: $streams streams x $rounds rounds, logs in $log_dir"

stream() {
  local id=$1 failed=0 round
  for ((round = 1; round <= rounds; ++round)); do
    local log="$log_dir/stream-$id-round-$round.log"
    if ! timeout 600 "$build/tests/integration/kelvo_halt_integration_tests" \
          --gtest_filter="$filter" >"$log" 2>&1; then
      failed=$((failed + 1))
      echo "stream $id round $round failed: $log"
    else
      rm -f "$log"
    fi
  done
  echo "$failed" >"$log_dir/stream-$id.failed"
}

for ((id = 1; id <= streams; ++id)); do stream "$id" & done
wait
total=0
for ((id = 1; id <= streams; ++id)); do total=$((total + $(cat "$log_dir/stream-$id.failed"))); done
echo "stop stress: $total of $((streams * rounds)) rounds failed"
[ "$total" -eq 0 ]
