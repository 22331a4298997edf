#!/usr/bin/env bash
# with_keychain.sh leaves nothing behind and passes the command's status through: after each
# run its temporary folder is gone and the keyring daemon that served the run has ended.
# Usage: tst_with_keychain.sh [WRAPPER]
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wrapper="${1:-$here/with_keychain.sh}"
for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

report="$(mktemp /tmp/merlon-with-keychain-test.XXXXXX)"
leftover=""
cleanup() {
    # A daemon the wrapper failed to end is ours to end.
    [ -n "$leftover" ] && kill "$leftover" 2>/dev/null
    rm -f "$report"
}
trap cleanup EXIT

failures=0
# status the command exits with
for status in 0 3 77; do
    : >"$report"
    bash "$wrapper" bash -c '
        owner="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                 org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets \
                 | awk "/uint32/ {print \$2}")"
        printf "%s %s\n" "$HOME" "$owner" >"$1"
        exit "$2"' bash "$report" "$status"
    got=$?
    home=""; daemon=""
    read -r home daemon <"$report" || true
    if [ "$got" -ne "$status" ]; then
        echo "FAIL: the command exited $status, the wrapper $got"; failures=$((failures + 1))
    fi
    if [ -n "${home:-}" ] && [ -e "$home" ]; then
        echo "FAIL (exit $status): $home is left behind"; failures=$((failures + 1))
        rm -rf "$(dirname "$home")"
    fi
    if [ -z "${daemon:-}" ]; then
        echo "FAIL (exit $status): the command saw no keyring daemon"; failures=$((failures + 1)); continue
    fi
    if kill -0 "$daemon" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$daemon/status" 2>/dev/null; then
        echo "FAIL (exit $status): keyring daemon $daemon is still running"; failures=$((failures + 1))
        leftover="$daemon"; kill "$daemon" 2>/dev/null; leftover=""
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "with_keychain.sh: status passed through, folder and daemon gone"
