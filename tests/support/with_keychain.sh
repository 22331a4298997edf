#!/usr/bin/env bash
# Runs a command against a real, unlocked gnome-keyring of its own, on a private session bus,
# with HOME and the XDG folders in a temporary folder: the user's own keyring is never touched.
# Exits with the command's status. The keyring daemon (by its PID) and the folder go when the
# command ends: the daemon runs in the foreground so that its PID is known, rather than forking
# away from the session it serves.
set -euo pipefail
tmp="$(mktemp -d /tmp/merlon-keyring.XXXXXX)"
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/runtime" "$tmp/config"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config"
dbus-run-session -- bash -c '
  set -u
  printf "%s" "merlon-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  stop_keyring() { kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null; return 0; }
  trap stop_keyring EXIT
  trap "exit 143" TERM
  trap "exit 130" INT
  # The daemon has unlocked the keyring once it owns the Secret Service name.
  ready=0
  for _ in $(seq 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      ready=1; break
    fi
    kill -0 "$keyring" 2>/dev/null || break
    sleep 0.05
  done
  [ "$ready" = 1 ] || { echo "with_keychain.sh: gnome-keyring-daemon did not start" >&2; exit 1; }
  status=0
  "$@" || status=$?
  exit "$status"' bash "$@"
