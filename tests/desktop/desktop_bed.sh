#!/usr/bin/env bash
# A desktop session in a box, for tests that need what a user's desktop gives an app: a private
# session bus, an X display (Xvfb) and, as asked, a StatusNotifierItem tray, a notification daemon
# or a Wayland compositor with a real panel.
#
#   desktop_bed.sh [--watcher] [--dunst] [--keyring] [--sway] [--trayer] [--openbox]
#                  [--screen WxH] [--bar-colour '#rrggbb'] -- COMMAND [ARGS...]
#
#   --watcher   a StatusNotifierWatcher (sni_tool.py watcher) on the bus: apps take the
#               StatusNotifierItem path, and sni_tool.py can play the panel's part
#   --dunst     the dunst notification daemon, owning org.freedesktop.Notifications
#   --keyring   an unlocked gnome-keyring of the bed's own (Secret Service), as the app needs to start
#   --sway      sway on the Xvfb (WLR_BACKENDS=x11, pixman) with waybar as its bar; waybar's tray
#               is the StatusNotifierWatcher and host. WAYLAND_DISPLAY and SWAYSOCK are set.
#   --trayer    trayer on the Xvfb: an X11 tray of the XEmbed kind only, as older X11 panels have
#   --openbox   the openbox window manager on the Xvfb, with its usual four desktops
#   --screen    the size of the Xvfb's screen (default 1280x800)
#   --bar-colour  waybar's background (default a dark #202124)
#
# The command runs with DBUS_SESSION_BUS_ADDRESS, DISPLAY, HOME, the XDG folders and
# MERLON_DESKTOP_BED (the bed's folder, where each daemon's log is) set. The bus activates
# nothing: a name is owned only by a daemon the bed started, so "no notification daemon" is
# simply the bed without --dunst. MERLON_KEEP_BED=1 keeps the folder (logs) afterwards. Every daemon is ended by its PID when the command ends, and the
# bed exits with the command's status.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
watcher=0 dunst=0 keyring=0 sway=0 trayer=0 openbox=0 screen=1280x800 bar_colour='#202124'
while [ $# -gt 0 ]; do
  case "$1" in
    --watcher) watcher=1 ;;
    --dunst) dunst=1 ;;
    --keyring) keyring=1 ;;
    --sway) sway=1 ;;
    --trayer) trayer=1 ;;
    --openbox) openbox=1 ;;
    --screen) screen="$2"; shift ;;
    --bar-colour) bar_colour="$2"; shift ;;
    --) shift; break ;;
    *) echo "desktop_bed.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: desktop_bed.sh [--watcher] [--dunst] [--keyring] [--sway] -- COMMAND..." >&2; exit 2; }
if [ "$sway" = 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "desktop_bed.sh: skipped: --sway runs the compositor as nobody, which needs root"; exit 77
fi

bed="$(mktemp -d /tmp/merlon-desktop.XXXXXX)"
pids=()
cleanup() {
  local i
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null || true; done
  for (( i=${#pids[@]}-1; i>=0; i-- )); do wait "${pids[$i]}" 2>/dev/null || true; done
  [ -n "${MERLON_KEEP_BED:-}" ] || rm -rf "$bed"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Waits up to 30 s (generous on a loaded machine) for a condition, failing if `pid` died first.
wait_until() {
  local what="$1" pid="$2"; shift 2
  for _ in $(seq 600); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "desktop_bed.sh: $what ended before it was ready" >&2; return 1; }
    sleep 0.05
  done
  echo "desktop_bed.sh: $what not ready after 30 s" >&2
  return 1
}

mkdir -p "$bed/home" "$bed/data" "$bed/config" "$bed/cache" "$bed/runtime"
chmod 700 "$bed/runtime"
export HOME="$bed/home" XDG_DATA_HOME="$bed/data" XDG_CONFIG_HOME="$bed/config" \
       XDG_CACHE_HOME="$bed/cache" XDG_RUNTIME_DIR="$bed/runtime" MERLON_DESKTOP_BED="$bed"
unset WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS

# The private session bus: no service folders, so nothing is started behind the bed's back.
cat >"$bed/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$bed/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --nofork --config-file="$bed/bus.conf" >"$bed/bus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$bed/bus"
wait_until "the session bus" "${pids[-1]}" dbus-send --session --dest=org.freedesktop.DBus \
  --print-reply /org/freedesktop/DBus org.freedesktop.DBus.GetId

# The X display, on the first free number (Xvfb writes it to the given descriptor).
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 "${screen}x24" -nolisten tcp -noreset >"$bed/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 -u "$displayfd" display_number || { echo "desktop_bed.sh: Xvfb did not start" >&2; exit 1; }
exec {displayfd}<&-
export DISPLAY=":$display_number"

name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q "boolean true"
}

if [ "$watcher" = 1 ]; then
  /usr/bin/python3 "$here/sni_tool.py" watcher >"$bed/watcher.log" 2>&1 &
  pids+=($!)
  wait_until "the StatusNotifierWatcher" "${pids[-1]}" name_owned org.kde.StatusNotifierWatcher
fi

if [ "$openbox" = 1 ]; then
  openbox --sm-disable >"$bed/openbox.log" 2>&1 &
  pids+=($!)
  # Ready once it names itself on the root window and offers its desktops.
  wait_until "openbox" "${pids[-1]}" bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' && xprop -root _NET_NUMBER_OF_DESKTOPS | grep -q '= [2-9]'"
fi

if [ "$trayer" = 1 ]; then
  trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
    >"$bed/trayer.log" 2>&1 &
  pids+=($!)
  # Its panel window is made once it owns the screen's system tray selection.
  wait_until "trayer" "${pids[-1]}" xdotool search --class trayer
fi

if [ "$dunst" = 1 ]; then
  mkdir -p "$bed/config/dunst"
  # Notifications stay until closed, so a test can read them from the history.
  printf '[global]\n    timeout = 0\n    font = DejaVu Sans 10\n' >"$bed/config/dunst/dunstrc"
  dunst -config "$bed/config/dunst/dunstrc" >"$bed/dunst.log" 2>&1 &
  pids+=($!)
  wait_until "dunst" "${pids[-1]}" name_owned org.freedesktop.Notifications
fi

if [ "$keyring" = 1 ]; then
  printf '%s' "merlon-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$bed/keyring.log" 2>&1 &
  pids+=($!)
  wait_until "gnome-keyring" "${pids[-1]}" name_owned org.freedesktop.secrets
fi

if [ "$sway" = 1 ]; then
  # waybar reads its configuration from XDG_CONFIG_HOME (sway runs the bar command without a
  # shell, so it takes no arguments).
  # sway refuses to run as root: it and its bar run as nobody, in folders of their own; the bed's
  # folder is opened for reading so they find their configuration. The app and the test (root)
  # reach the compositor by its socket's full path.
  chmod 755 "$bed"
  mkdir -p "$bed/sway/config/waybar" "$bed/sway/runtime" "$bed/sway/home" "$bed/sway/cache"
  cat >"$bed/sway/config/waybar/config" <<CONF
{ "layer": "top", "position": "top", "height": 30, "modules-left": [], "modules-center": [],
  "modules-right": ["tray"], "tray": { "icon-size": 18, "spacing": 8 } }
CONF
  printf '* { font-family: "DejaVu Sans"; font-size: 13px; }\nwindow#waybar { background: %s; }\n' \
    "$bar_colour" >"$bed/sway/config/waybar/style.css"
  cat >"$bed/sway/config/sway.conf" <<CONF
output * resolution 1280x800
bar {
  swaybar_command waybar
}
CONF
  chown -R nobody:nogroup "$bed/sway"
  chmod 700 "$bed/sway/runtime"
  env HOME="$bed/sway/home" XDG_RUNTIME_DIR="$bed/sway/runtime" XDG_CONFIG_HOME="$bed/sway/config" \
      XDG_CACHE_HOME="$bed/sway/cache" WLR_BACKENDS=x11 WLR_RENDERER=pixman WLR_X11_OUTPUTS=1 \
      WLR_LIBINPUT_NO_DEVICES=1 \
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    sway --config "$bed/sway/config/sway.conf" >"$bed/sway.log" 2>&1 &
  pids+=($!)
  wayland_socket() { ls "$bed/sway/runtime"/wayland-* 2>/dev/null | grep -v '\.lock$' | head -1; }
  sway_socket() { ls "$bed/sway/runtime"/sway-ipc.*.sock 2>/dev/null | head -1; }
  wait_until "sway" "${pids[-1]}" bash -c "ls '$bed/sway/runtime' | grep -q '^sway-ipc'"
  export WAYLAND_DISPLAY="$(wayland_socket)" SWAYSOCK="$(sway_socket)"
  # waybar's tray owns the watcher once the bar is up.
  wait_until "waybar's tray" "${pids[-1]}" name_owned org.kde.StatusNotifierWatcher
fi

status=0
"$@" || status=$?
exit "$status"
