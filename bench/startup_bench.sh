#!/usr/bin/env bash
# Process start to first frame, and resident memory after it, for the app and for a bare Qt
# Quick window of the same size (the floor). Median of N runs (default 7).
#   bench/startup_bench.sh [BUILD_DIR] [RUNS]
# Uses the Qt Quick software renderer on the offscreen platform (no GPU here).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-7}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/merlon-bench.XXXXXX)}"
chmod 700 "$XDG_RUNTIME_DIR"

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

measure() { # label, command...
  local label="$1"; shift
  local times=() rss=()
  for _ in $(seq "$runs"); do
    line="$("$@" 2>/dev/null | grep first_frame_ms= | tail -1)"
    [ -n "$line" ] || { echo "$label: no first frame" >&2; return 1; }
    times+=("$(sed -E 's/.*first_frame_ms=([0-9.]+).*/\1/' <<<"$line")")
    rss+=("$(sed -E 's/.*rss_kb=([0-9]+).*/\1/' <<<"$line")")
  done
  printf '%s %s %s\n' "$label" "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${rss[@]}" | median)"
}

bare="$(measure bare "$build/bin/bench_bare_quick_window")"
app="$(measure app bash "$root/tests/support/with_keychain.sh" "$build/bin/merlon_vpn" --bench-first-frame)"

read -r _ bare_ms bare_kb <<<"$bare"
read -r _ app_ms app_kb <<<"$app"
printf '%-28s %12s %12s\n' "median of $runs runs" "bare window" "Merlon VPN"
printf '%-28s %12s %12s\n' "start to first frame (ms)" "$bare_ms" "$app_ms"
printf '%-28s %12s %12s\n' "resident memory (MiB)" "$(awk -v k="$bare_kb" 'BEGIN{printf "%.1f", k/1024}')" "$(awk -v k="$app_kb" 'BEGIN{printf "%.1f", k/1024}')"
