#!/usr/bin/env bash
# The window comes forward from another desktop on X11, as a user asks for it: the app's window
# is on one desktop of openbox while the user works on another; a second launch (as a launcher
# makes it, with a startup notification id carrying the launch's time, and as a terminal makes
# it, without one), and the tray's "Ouvrir VPN Merlon" (trayer, an XEmbed tray, clicked with the
# mouse) each bring the window to the user's desktop, shown and active. The window manager does
# that only when asked (_NET_WM_DESKTOP, then _NET_ACTIVE_WINDOW with the request's time): a
# window on another desktop is unmapped, and nothing else reaches it.
#
# Run on the desktop bed: desktop_bed.sh --openbox --trayer --keyring -- x11_activation.sh BUILD_DIR [SHOTS_DIR]
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(realpath "${1:?usage: x11_activation.sh BUILD_DIR [SHOTS_DIR]}")"
shots="${2:-${MERLON_SCREENSHOT_DIR:+$MERLON_SCREENSHOT_DIR/x11-activation}}"
for tool in xdotool xprop wmctrl xwininfo; do
    command -v "$tool" >/dev/null || { echo "x11_activation: skipped: $tool is not installed"; exit 77; }
done
app="$build/bin/merlon_vpn"
[ -x "$app" ] || { echo "x11_activation: $app is missing" >&2; exit 1; }
work="$(mktemp -d /tmp/merlon-x11-activation.XXXXXX)"
first=""
finish() {
    if [ -n "$first" ]; then
        kill -TERM "$first" 2>/dev/null
        wait "$first" 2>/dev/null
    fi
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "x11_activation: $*" >&2
    echo "---- app log" >&2; cat "$work/first.log" >&2
    [ -n "${MERLON_DESKTOP_BED:-}" ] && { echo "---- openbox log" >&2; tail -n 20 "$MERLON_DESKTOP_BED/openbox.log" >&2; }
    exit 1
}

# wait_for WHAT COMMAND...: up to 30 s for COMMAND to succeed.
wait_for() {
    local what="$1"; shift
    for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    fail "$what"
}

current_desktop() { xprop -root _NET_CURRENT_DESKTOP | awk '{print $NF}'; }
active_window() { printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | awk '{print $NF}')" 2>/dev/null; }
viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
is_current() { [ "$(current_desktop)" = "$1" ]; }
is_active() { [ "$(active_window)" = "$1" ] && viewable "$1"; }
shot() {
    [ -n "$shots" ] || return 0
    mkdir -p "$shots"
    python3 "$here/x11_tool.py" shot "$shots/$1.png" || fail "no picture $1"
}

# The app on the X display, whatever platform the caller set for tests.
export QT_QPA_PLATFORM=xcb
"$app" --tunnel-socket "$work/no-helper.sock" >"$work/first.log" 2>&1 &
first=$!
window_of_app() { xdotool search --onlyvisible --name '^Merlon-vpn$' | head -1; }
wait_for "the app's window never appeared" bash -c "xdotool search --onlyvisible --name '^Merlon-vpn\$' | grep -q ."
window="$(window_of_app)"
wait_for "the app's window never became active" is_active "$window"
desktop="$(xprop -id "$window" _NET_WM_DESKTOP | awk '{print $NF}')"
[ "$desktop" = 0 ] || fail "the window opened on desktop $desktop"
# The tray icon, docked in trayer.
# (trayer holds each icon in a socket window of its own; the app's is the one of the app's class.)
embedded() {
    local panel
    for panel in $(xdotool search --class trayer); do
        xwininfo -tree -id "$panel" | grep -q '("merlon_vpn" "merlon-vpn")' && return 0
    done
    return 1
}
wait_for "no tray icon in trayer" embedded

# away LABEL: the user goes to another desktop than the window's, where it is out of sight.
window_desktop() { xprop -id "$window" _NET_WM_DESKTOP | awk '{print $NF}'; }
away() {
    local target=1
    [ "$(window_desktop)" = 1 ] && target=0
    wmctrl -s "$target"
    wait_for "the desktop did not change" is_current "$target"
    viewable "$window" && fail "the window is still shown on another desktop"
    shot "$1-away"
}
# here: the window is on the user's current desktop, shown and active.
here() { [ "$(window_desktop)" = "$(current_desktop)" ] && is_active "$window"; }

# Back with a launcher's startup id: the launch's time is the X server's, as the launcher took
# it from the user's click.
away launcher
now="$(python3 "$here/x11_tool.py" time)" || fail "no time from the X server"
DESKTOP_STARTUP_ID="merlon-test-launcher-$$_TIME$now" "$app" --tunnel-socket "$work/no-helper.sock" \
    >"$work/second.log" 2>&1 || fail "the second launch failed: $(cat "$work/second.log")"
wait_for "the launcher's launch did not bring the window to the user's desktop ($(current_desktop))" here
grep -q "asked the window manager to activate the window (time $now)" "$work/first.log" \
    || fail "the request did not carry the launch's time $now"
shot launcher-back

# Back from a terminal: no startup id, so the request carries the server's time of the request.
away terminal
env -u DESKTOP_STARTUP_ID "$app" --tunnel-socket "$work/no-helper.sock" >"$work/third.log" 2>&1 \
    || fail "the third launch failed: $(cat "$work/third.log")"
wait_for "a plain second launch did not bring the window to the user's desktop" here
grep -Eq "asked the window manager to activate the window \(time [1-9][0-9]*\)" "$work/first.log" \
    || fail "a request without a time stamp"
shot terminal-back

# From the tray: trayer shows on every desktop; its icon's menu has "Ouvrir VPN Merlon".
away tray
icon="$(xdotool search --onlyvisible --class trayer | head -1)"
geometry="$(xdotool getwindowgeometry --shell "$icon")"
eval "$geometry"
xdotool mousemove $((X + WIDTH - 14)) $((Y + HEIGHT / 2)) click 1
menu_window() { xdotool search --onlyvisible --pid "$first" | grep -vx "$window" | head -1; }
wait_for "the tray menu did not open" bash -c "xdotool search --onlyvisible --pid $first | grep -vx $window | grep -q ."
shot tray-menu
menu="$(menu_window)"
eval "$(xdotool getwindowgeometry --shell "$menu")"
# The menu's first item opens the window.
xdotool mousemove $((X + 20)) $((Y + 14)) click 1
wait_for "the tray's open item did not bring the window to the user's desktop" here
shot tray-back
echo "x11_activation: the window came forward from another desktop on each request"
