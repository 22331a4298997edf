#!/usr/bin/env bash
# The app as a screen reader on the Linux desktop sees it: under Xvfb, on a private session bus
# with the AT-SPI accessibility bus running, atspi_check.py starts the app (atspi_app) and finds
# its controls by role and name with pyatspi, presses them through AT-SPI actions and reads
# their states.
#
#   atspi_check.sh APP
#
# Exits 77 (skipped) when Xvfb, dbus-run-session, the AT-SPI bus launcher or pyatspi is missing.
# Every process it starts is ended by its PID.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$(realpath "${1:?usage: atspi_check.sh APP}")"

skip() { echo "atspi_check: skipped: $*"; exit 77; }
command -v Xvfb >/dev/null || skip "Xvfb is not installed"
command -v dbus-run-session >/dev/null || skip "dbus-run-session is not installed"
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || skip "at-spi2-core is not installed"
python=""
for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import pyatspi' >/dev/null 2>&1; then python="$candidate"; break; fi
done
[ -n "$python" ] || skip "python3-pyatspi is not installed"

tmp="$(mktemp -d /tmp/merlon-atspi.XXXXXX)"
mkdir -p "$tmp/home" "$tmp/runtime" "$tmp/config" "$tmp/data"
chmod 700 "$tmp/runtime"
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x900x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$tmp/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; echo "atspi_check: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$tmp/display" ] || { echo "atspi_check: Xvfb gave no display" >&2; exit 1; }

export DISPLAY=":$(head -n1 "$tmp/display")" TMPDIR_A11Y="$tmp"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
unset QT_ACCESSIBILITY_DISABLED 2>/dev/null || true

# Inside the private session bus: the accessibility bus's launcher (which starts that bus and
# its registry), then the check; afterwards the launcher and everything it started, by PID.
dbus-run-session -- bash -c '
    kill_tree() {
        local child
        for child in $(pgrep -P "$1"); do kill_tree "$child"; done
        kill "$1" 2>/dev/null
    }
    "$1" --launch-immediately 2>"$TMPDIR_A11Y/launcher.log" &
    launcher_pid=$!
    "$2" "$3" "$4"
    rc=$?
    kill_tree "$launcher_pid"
    wait "$launcher_pid" 2>/dev/null
    exit $rc' bash "$launcher" "$python" "$here/atspi_check.py" "$app"
