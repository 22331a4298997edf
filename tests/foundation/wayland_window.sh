#!/usr/bin/env bash
# Runs the Wayland window test under each compositor that has a seat and is installed: weston
# (Qt draws the window's decorations itself) and sway (the compositor draws them), both on Xvfb.
#
#   wayland_window.sh TEST_PROGRAM
# Exits 77 (skipped) when neither compositor, Xvfb or Qt's Wayland plug-in is there.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="${1:?usage: wayland_window.sh TEST_PROGRAM}"
command -v Xvfb >/dev/null || { echo "wayland_window: skipped: Xvfb is not installed"; exit 77; }
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 \
    || { echo "wayland_window: skipped: qt6-wayland is not installed"; exit 77; }

# shellcheck source=../journey/wayland_session.sh
source "$here/../journey/wayland_session.sh"
work="$(mktemp -d /tmp/merlon-wayland-window.XXXXXX)"
trap 'wayland_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ran=0
status=0
for compositor in weston sway; do
    command -v "$compositor" >/dev/null || { echo "wayland_window: $compositor is not installed"; continue; }
    # sway runs as nobody, which needs root to arrange
    if [ "$compositor" = sway ] && [ "$(id -u)" -ne 0 ]; then
        echo "wayland_window: sway left out: it needs root here"
        continue
    fi
    wayland_start "$work/$compositor" "$compositor" || { status=1; continue; }
    mkdir -p "$work/$compositor-app"
    chmod 0700 "$work/$compositor-app"
    echo "== under $compositor"
    env -u DISPLAY QT_QPA_PLATFORM=wayland XDG_RUNTIME_DIR="$work/$compositor-app" \
        WAYLAND_DISPLAY="$WAYLAND_DISPLAY" "$program" || status=1
    wayland_stop
    ran=1
done
[ "$ran" = 1 ] || { echo "wayland_window: skipped: no compositor with a seat is installed"; exit 77; }
exit "$status"
