#!/usr/bin/env bash
# Inside with_keyring.sh: shows its private session bus at /run/user/<uid>/bus, the one place the
# executable looks for it, in a mount namespace of this command's own. Where namespaces cannot be
# made the command runs without KELVO_RUN_USER_BUS, and the keyring tests skip.
set -euo pipefail

if ! unshare --mount --propagation private true 2>/dev/null; then
  exec "$@"
fi
exec unshare --mount --propagation private bash -c 'set -e
  mount -t tmpfs tmpfs /run
  mkdir -p /run/user
  mount --bind "$KELVO_TEST_RUNTIME_ROOT" /run/user
  export DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$(id -u)/bus" KELVO_RUN_USER_BUS=1
  exec "$@"' bash "$@"
