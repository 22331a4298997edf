#!/usr/bin/env bash
# Runs a command against a real, unlocked gnome-keyring of its own, on a private session bus,
# with HOME and the XDG folders in a temporary folder: the user's own keyring is never touched.
set -euo pipefail
tmp="$(mktemp -d /tmp/merlon-keyring.XXXXXX)"
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/runtime" "$tmp/config"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config"
exec dbus-run-session -- bash -c '
  printf "%s" "merlon-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' bash "$@"
