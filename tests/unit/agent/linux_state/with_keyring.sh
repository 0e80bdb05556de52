#!/usr/bin/env bash
# Runs a command on a private session bus, with an unlocked keyring daemon, inside a temporary
# directory that stands in for the home and the runtime directory, so no real keyring is touched.
set -euo pipefail

if [[ -z "${KELVO_KEYRING_SESSION:-}" ]]; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  uid=$(id -u)
  mkdir -p "$root/run/$uid" "$root/home/.local/share"
  chmod 700 "$root/run" "$root/run/$uid" "$root/home"
  cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$root/run/$uid/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  KELVO_KEYRING_SESSION=1 KELVO_TEST_RUNTIME_ROOT="$root/run" HOME="$root/home" \
    XDG_DATA_HOME="$root/home/.local/share" XDG_RUNTIME_DIR="$root/run/$uid" \
    dbus-run-session --config-file="$root/bus.conf" -- "$0" "$@"
  exit $?
fi

printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
trap 'kill "$keyring" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1; then
    break
  fi
  sleep 0.05
done
"$@"
