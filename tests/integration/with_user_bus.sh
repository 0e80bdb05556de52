#!/usr/bin/env bash
# Runs a command inside the keyring session of with_keyring.sh, with that session's bus at the
# place the agent looks for it, /run/user/<uid>/bus: a private mount namespace lays the test
# runtime directory over /run/user, so the machine's own sessions stay untouched.
set -euo pipefail

# Skipped (77) where this host cannot lay the bus out; under CI that fails the test instead.
cannot() {
  echo "cannot run here: $1" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
}

keyring_session="$(dirname "$(readlink -f "$0")")/../unit/agent/linux_state/with_keyring.sh"

if [[ -z "${KELVO_USER_BUS_NAMESPACE:-}" ]]; then
  flags=(--mount)
  if [[ $(id -u) -ne 0 ]]; then flags=(--user --map-root-user --mount); fi
  if [[ ! -d /run/user ]] || ! unshare "${flags[@]}" true 2>/dev/null; then
    cannot "no /run/user or no private mount namespace here"
  fi
  KELVO_USER_BUS_NAMESPACE=1 exec unshare "${flags[@]}" "$0" "$@"
fi

exec "$keyring_session" bash -c '
  if ! mount --bind "$KELVO_TEST_RUNTIME_ROOT" /run/user; then
    echo "cannot run here: no bind mount in the private namespace" >&2
    [ "${CI:-}" = "true" ] && exit 1
    exit 77
  fi
  export DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$(id -u)/bus"
  exec "$@"' with_user_bus "$@"
