#!/usr/bin/env bash
# The suite on a machine where the owner's own daemon runs: a stand-in daemon answers on
# /tmp/lumaveste-<uid>/control.sock, other programs listen on 127.0.0.1:11435 and 127.0.0.1:1235,
# and `CI=true ctest` runs with the given arguments. All of it happens in a mount and network
# namespace of the script's own, so nobody else on this machine meets the stand-ins. Fails when
# ctest fails, when a test was skipped or not run, or when a test reached a stand-in. The whole
# ctest log and every test's output stay in <build>/Testing/beside-owner/.
#
#   tests/stress/beside_owner_daemon.sh [build directory] [ctest arguments...]
#   tests/stress/beside_owner_daemon.sh build/dev -R 'SealCommand|DaemonRun|EngineDoor' -j 4
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build/dev}" && pwd)
shift || true
uid=$(id -u) gid=$(id -g)

if [ -z "${KELVO_BESIDE_OWNER:-}" ]; then
  # The namespace's /tmp; removed from out here, where no mount lies inside it.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  flags=(--mount --net)
  [ "$uid" -eq 0 ] || flags=(--map-root-user --mount --net)
  status=0
  KELVO_BESIDE_OWNER=$scratch unshare "${flags[@]}" "$0" "$build" "$@" || status=$?
  exit "$status"
fi

# Cover /tmp, keeping the checkout and the build in sight when they lie under it.
mount --make-rprivate /
private=$KELVO_BESIDE_OWNER/tmp
mkdir -m 1777 "$private"
for path in "$PWD" "$build"; do
  case "$path" in
    /tmp/*)
      top=${path#/tmp/}
      top=${top%%/*}
      mkdir -p "$private/$top"
      mount --rbind "/tmp/$top" "$private/$top"
      ;;
  esac
done
mount --rbind "$private" /tmp
ip link set lo up
export TMPDIR=/tmp
logs=$build/Testing/beside-owner
rm -rf "$logs"
mkdir -p "$logs"

# The owner's daemon answers every request line with a status record and counts whom it met.
socket_dir=/tmp/lumaveste-$uid
mkdir -m 700 "$socket_dir"
python3 - "$socket_dir/control.sock" "$logs/daemon-met" <<'PY' &
import socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(64)
while True:
    peer, _ = server.accept()
    with open(sys.argv[2], "a") as met:
        met.write("met\n")
    try:
        peer.settimeout(5)
        peer.recv(65536)
        peer.sendall(b'{"status":"ok","schemaVersion":"kelvo.control-status/1"}\n')
    except OSError:
        pass
    peer.close()
PY
stand_ins=($!)
for port in 11435 1235; do
  python3 -m http.server "$port" --bind 127.0.0.1 >"$logs/port-$port.log" 2>&1 &
  stand_ins+=($!)
done
trap 'kill "${stand_ins[@]}" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if [ -S "$socket_dir/control.sock" ] && (exec 3<>/dev/tcp/127.0.0.1/11435) 2>/dev/null &&
     (exec 3<>/dev/tcp/127.0.0.1/1235) 2>/dev/null; then
    break
  fi
  sleep 0.1
done
: >"$logs/daemon-met"
: >"$logs/port-11435.log"
: >"$logs/port-1235.log"
echo "owner's daemon on $socket_dir/control.sock; listeners on 127.0.0.1:11435 and :1235"

# Without root the stand-ins run as root of the namespace, which is this user outside it; the
# tests run as this user again, one namespace further in.
as_user=()
[ "$uid" -eq 0 ] || as_user=(unshare --map-user="$uid" --map-group="$gid")
status=0
CI=true "${as_user[@]}" ctest --test-dir "$build" --no-tests=error --output-on-failure \
  -O "$logs/ctest.log" "$@" ||
  status=$?

# ctest names skipped and missing tests in its own log; a case skipped inside an entry that
# passed shows only in the tests' output.
not_run='\[  SKIPPED \]|\*\*\*Skipped|Not Run'
cp "$build/Testing/Temporary/LastTest.log" "$logs/tests-output.log"
skipped=$(cat "$logs/ctest.log" "$logs/tests-output.log" | grep -cE "$not_run" || true)
met=$(wc -l <"$logs/daemon-met")
heard=$(cat "$logs/port-11435.log" "$logs/port-1235.log" | grep -c 'HTTP/' || true)
grep -hE "$not_run" "$logs/ctest.log" "$logs/tests-output.log" || true
echo "skipped or not run: $skipped; the owner's daemon was reached $met times, its ports $heard times"
echo "logs: $logs/ctest.log, $logs/tests-output.log"
if [ "$skipped" -ne 0 ] || [ "$met" -ne 0 ] || [ "$heard" -ne 0 ]; then status=1; fi
exit "$status"
