#!/usr/bin/env bash
# The app end to end, measured in the real window (tests/journey/tst_gui_journey under Xvfb)
# against the local stack (dev backend, WireGuard server and tunnel helper in namespaces):
#   - click on the switch to "VPN connecté" through the whole chain (identity, registration,
#     helper, handshake): median of ROUNDS runs;
#   - the app's process start to first frame with a kept session (merlon_vpn
#     --bench-first-frame), median of ROUNDS runs;
#   - resident memory of the app idle on the VPN screen with the tunnel up, and of the helper
#     (and the wireguard-go it runs);
#   - CPU time the app uses in IDLE_S seconds idle on the VPN screen with the tunnel up
#     (utime + stime from /proc);
#   - beside them, `wg-quick up` of the same configuration, from bench/connect_bench.sh when
#     its program is built (bench_tunnel_connect).
# As root (namespaces):  bench/journey_bench.sh [BUILD_DIR] [ROUNDS] [IDLE_S]
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$(realpath -m "${1:-${MERLON_BUILD_DIR:-$root/build}}")"
rounds="${2:-7}"
idle="${3:-60}"
[ "$(id -u)" -eq 0 ] || { echo "journey_bench: needs root (network namespaces)" >&2; exit 77; }

out="$(mktemp /tmp/merlon-journey-bench.XXXXXX)"
trap 'rm -f "$out"' EXIT
MERLON_JOURNEY_SHOTS="" MERLON_SCREENSHOT_DIR="" \
    bash "$root/tests/journey/run_journey.sh" "$build" --xvfb --bench "$rounds" "$idle" >"$out" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
    cat "$out" >&2
    exit "$status"
fi

median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "?"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
value() { sed -n "s/^BENCH .*$1=\([0-9.]*\).*/\1/p" "$out"; }

connect_ms="$(value connect_ms | median)"
first_ms="$(value first_frame_ms | median)"
first_kb="$(value first_frame_rss_kb | median)"
idle_cpu="$(value idle_cpu_ms | head -1)"
idle_kb="$(value idle_rss_kb | head -1)"
helper_kb="$(value helper_rss_kb | head -1)"
mib() { awk -v k="$1" 'BEGIN { if (k == "" || k == "?") print "?"; else printf "%.1f", k / 1024 }'; }

echo "Merlon VPN, the app end to end (Xvfb, median of $rounds runs)"
printf '  %-58s %10s\n' "click on the switch to \"VPN connecté\" (ms)" "$connect_ms"
printf '  %-58s %10s\n' "app start to first frame, kept session (ms)" "$first_ms"
printf '  %-58s %10s\n' "app resident memory at first frame (MiB)" "$(mib "$first_kb")"
printf '  %-58s %10s\n' "app resident memory, idle on the VPN screen, tunnel up (MiB)" "$(mib "$idle_kb")"
printf '  %-58s %10s\n' "helper resident memory (MiB)" "$(mib "$helper_kb")"
grep '^BENCH helper_process=' "$out" | grep -v '=merlon-tunneld ' | while read -r _ child rss; do
    printf '  %-58s %10s\n' "  run by the helper: ${child#helper_process=} (MiB)" "$(mib "${rss#rss_kb=}")"
done
printf '  %-58s %10s\n' "app CPU time in ${idle}s idle with the tunnel up (ms)" "$idle_cpu"

if [ -x "$build/bin/bench_tunnel_connect" ] && [ -f "$here/connect_bench.sh" ]; then
    echo
    echo "Service level and wg-quick up of the same configuration (bench/connect_bench.sh):"
    bash "$here/connect_bench.sh" "$build" "$rounds" 2>/dev/null | grep -v '^[│┌└├]' | sed 's/^/  /'
else
    echo
    echo "(wg-quick comparison: build bench_tunnel_connect and run bench/connect_bench.sh)"
fi
