#!/usr/bin/env bash
# A second launch brings the running app's window forward on Wayland, where a window may take
# the focus only with an activation token from the user's action. A launcher hands its token
# to the program it starts (XDG_ACTIVATION_TOKEN); the second launch passes it on to the first
# instance, which activates with it. Under sway on Xvfb (focus_on_window_activation focus):
# the app runs on workspace 1 while the user works on workspace 2; a launcher's token, asked for
# as a launcher asks (its own window, the seat and the serial of the user's input to it), a
# second launch; the app's window must become the focused one, and the picture shows it.
# Then without a token (a launch from a terminal, as the tray's open item also is): the app asks
# the compositor for a token of its own, which comes without the user's input, and under the
# policy compositors give such requests (sway 1.10 always; here focus_on_window_activation
# urgent) the window is marked urgent on its workspace.
#
#   wayland_activation.sh BUILD_DIR [SHOTS_DIR]
# Exits 77 (skipped) where sway, Xvfb, grim or Qt's Wayland plug-in are missing.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(realpath "${1:?usage: wayland_activation.sh BUILD_DIR [SHOTS_DIR]}")"
shots="${2:-${MERLON_SCREENSHOT_DIR:+$MERLON_SCREENSHOT_DIR/wayland}}"
for tool in Xvfb sway swaymsg grim setpriv; do
    command -v "$tool" >/dev/null || { echo "wayland_activation: skipped: $tool is not installed"; exit 77; }
done
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 \
    || { echo "wayland_activation: skipped: qt6-wayland is not installed"; exit 77; }
app="$build/bin/merlon_vpn"
[ -x "$app" ] || { echo "wayland_activation: $app is missing" >&2; exit 1; }
app_id=com.varnel.merlonVpn

# shellcheck source=wayland_session.sh
source "$here/wayland_session.sh"
work="$(mktemp -d /tmp/merlon-wayland-activation.XXXXXX)"
first=""
launcher=""
finish() {
    if [ -n "$launcher" ]; then
        kill -TERM "$launcher" 2>/dev/null
        wait "$launcher" 2>/dev/null
    fi
    if [ -n "$first" ]; then
        kill -TERM "$first" 2>/dev/null
        wait "$first" 2>/dev/null
    fi
    wayland_stop
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "wayland_activation: $*" >&2
    echo "---- app log" >&2; cat "$work/first.log" >&2
    echo "---- compositor log" >&2; tail -n 30 "$work/desktop/compositor.log" >&2
    exit 1
}

# A bar shows the workspaces, an urgent one in its own colour.
wayland_start "$work/desktop" sway $'bar {\n    position top\n}' || exit 1

# The app's own session: no bus, no tray, no tunnel helper; its window is what counts here.
mkdir -p "$work/home" "$work/app-runtime"
chmod 0700 "$work/home" "$work/app-runtime"
app_env=(env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_ACTIVATION_TOKEN HOME="$work/home"
         XDG_RUNTIME_DIR="$work/app-runtime" XDG_CONFIG_HOME="$work/home/config"
         XDG_DATA_HOME="$work/home/data" QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY="$WAYLAND_DISPLAY")

# Where the app's window is: "focused", "urgent" (not focused), "shown" (neither) or "absent".
window_state() {
    swaymsg -t get_tree | python3 -c '
import json, sys
def walk(node):
    if node.get("app_id") == sys.argv[1]:
        return "focused" if node.get("focused") else ("urgent" if node.get("urgent") else "shown")
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        found = walk(child)
        if found:
            return found
    return None
print(walk(json.load(sys.stdin)) or "absent")' "$app_id"
}

# wait_state STATE...: up to 60 s for the window to be in one of them.
wait_state() {
    local i state
    for i in $(seq 600); do
        state="$(window_state)"
        for wanted in "$@"; do [ "$state" = "$wanted" ] && return 0; done
        sleep 0.1
    done
    return 1
}

"${app_env[@]}" "$app" --tunnel-socket "$work/no-helper.sock" >"$work/first.log" 2>&1 &
first=$!
wait_state focused shown || fail "the app's window never appeared"

# The user goes to another workspace: the window is out of sight and loses the focus.
swaymsg -q workspace 2 || fail "swaymsg workspace 2 failed"
wait_state shown || fail "the window kept the focus on another workspace"
grim "$work/empty.png" || fail "grim took no picture"
[ -n "$shots" ] && mkdir -p "$shots" && cp "$work/empty.png" "$shots/sway-other-workspace.png"

# A launcher's token, and the second launch it starts.
python3 "$here/activation_token.py" --stay "$app_id" >"$work/token" 2>"$work/launcher.log" &
launcher=$!
for _ in $(seq 300); do [ -s "$work/token" ] && break; kill -0 "$launcher" 2>/dev/null || break; sleep 0.1; done
token="$(head -n 1 "$work/token")"
[ -n "$token" ] || fail "no activation token from sway: $(cat "$work/launcher.log")"
"${app_env[@]}" XDG_ACTIVATION_TOKEN="$token" "$app" --tunnel-socket "$work/no-helper.sock" \
    >"$work/second.log" 2>&1 &
second=$!
for _ in $(seq 600); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$second" 2>/dev/null; then
    kill -TERM "$second"; wait "$second" 2>/dev/null
    fail "the second launch did not hand over and end"
fi
wait "$second"; status=$?
[ "$status" -eq 0 ] || fail "the second launch ended with $status: $(cat "$work/second.log")"

wait_state focused || fail "the window did not come forward with the launcher's token (state: $(window_state))"
kill -TERM "$launcher"; wait "$launcher" 2>/dev/null; launcher=""
# The picture once the output has changed from the empty workspace's. Sway 1.7 moves the focus
# and the workspace on an activation but repaints the output only on its next damage: selecting
# the (already current) workspace again gives it one.
swaymsg -q workspace 1
shown=0
for _ in $(seq 300); do
    grim "$work/now.png"
    if ! cmp -s "$work/empty.png" "$work/now.png"; then
        shown=1
        break
    fi
    sleep 0.1
done
[ "$shown" = 1 ] || fail "the window came forward but the output never showed it"
[ -n "$shots" ] && cp "$work/now.png" "$shots/sway-brought-forward.png"
grep -q "another launch asked for the window (with an activation token)" "$work/first.log" \
    || fail "the first instance did not get the token"
echo "wayland_activation: the window came forward on the launcher's token"

# Without a token: urgent, where the compositor gives requests without the user's input no focus.
kill -0 "$WAYLAND_COMPOSITOR_PID" || fail "sway died after the first activation"
swaymsg -q focus_on_window_activation urgent || fail "swaymsg focus_on_window_activation failed"
swaymsg -q workspace 2 || fail "swaymsg workspace 2 failed"
wait_state shown || fail "the window kept the focus on another workspace (state: $(window_state))"
"${app_env[@]}" "$app" --tunnel-socket "$work/no-helper.sock" >"$work/third.log" 2>&1 \
    || fail "the third launch failed: $(cat "$work/third.log")"
wait_state urgent || fail "the window was not marked urgent without a token (state: $(window_state))"
grep -q "asked the compositor for an activation token: given" "$work/first.log" \
    || fail "the first instance did not ask for a token of its own"
grim "$work/urgent.png" || fail "grim took no picture"
[ -n "$shots" ] && cp "$work/urgent.png" "$shots/sway-urgent-without-token.png"
echo "wayland_activation: without a token the window was marked urgent"
