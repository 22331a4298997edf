#!/usr/bin/env bash
# The real app on an X11 desktop whose tray speaks XEmbed only (trayer, no StatusNotifierItem
# watcher): it loads Qt Widgets for that tray, and its icon is embedded in the panel. Run inside
# desktop_bed.sh --trayer. Usage: tray_xembed_e2e.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: tray_xembed_e2e.sh BUILD_DIR}"
QT_QPA_PLATFORM=xcb "$build/bin/merlon_vpn" >"$MERLON_DESKTOP_BED/app.log" 2>&1 &
app=$!
trap 'kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true' EXIT
fail() { echo "FAIL: $*"; sed 's/^/  app: /' "$MERLON_DESKTOP_BED/app.log"; exit 1; }

# trayer's panel holds each icon in a socket window of its own; the app's icon window is the one
# whose class is the app's.
embedded() {
  local panel
  for panel in $(xdotool search --class trayer); do
    xwininfo -tree -id "$panel" | grep -q '("merlon_vpn" "merlon-vpn")' && return 0
  done
  return 1
}
for _ in $(seq 600); do
  embedded && break
  kill -0 "$app" 2>/dev/null || fail "the app ended"
  sleep 0.05
done
embedded || fail "no icon of the app in trayer's panel after 30 s"
echo "ok: the app's icon is embedded in trayer's panel"
grep -q libQt6Widgets "/proc/$app/maps" || fail "Qt Widgets is not loaded, yet the tray is XEmbed only"
echo "ok: Qt Widgets is loaded for the XEmbed tray"
