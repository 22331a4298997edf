#!/usr/bin/env bash
# Runs merlon-tunneld for real inside throw-away network namespaces and checks
# it end to end. Usage: run_tunneld_e2e.sh PATH/TO/merlon-tunneld [CHECKS.py]
# CHECKS.py (in this folder) defaults to tunneld_e2e.py, which also gets two
# helpers started here; other checks start their own.
# Exits 77 (skipped) when not root or namespaces are not permitted.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?usage: run_tunneld_e2e.sh PATH/TO/merlon-tunneld}"
bin="$(realpath "$bin")"
checks="${2:-tunneld_e2e.py}"

# shellcheck source=../../testbed/netns_lib.sh
source "$here/../../testbed/netns_lib.sh"
netns_skip_unless_possible
if ! id nobody >/dev/null 2>&1 || [ ! -x /usr/bin/python3 ]; then
    netns_log "skipped: needs the user nobody and /usr/bin/python3"
    exit 77
fi
trap netns_down EXIT

netns_up_with_peer || exit 1

export TUNNELD_BIN="$bin"
export TUNNELD_IFNAME="${TUNNELD_IFNAME:-mwc$NETNS_ID}"
if [ "$checks" = tunneld_e2e.py ]; then
    # A second helper that refuses root and serves only the user nobody.
    start_tunneld "$bin" --deny-root --allow-uid "$(id -u nobody)" || exit 1
    export TUNNELD_REFUSE_SOCKET="$TUNNELD_SOCKET"
    # The helper under test, with health thresholds short enough for a test to wait for.
    export TUNNELD_HEALTH_INTERVAL_MS=200 TUNNELD_HEALTH_SILENCE_MS=1500
    start_tunneld "$bin" --health-interval-ms "$TUNNELD_HEALTH_INTERVAL_MS" \
        --health-silence-ms "$TUNNELD_HEALTH_SILENCE_MS" || exit 1
fi

/usr/bin/python3 "$here/$checks"
rc=$?
[ "$rc" -eq 0 ] || netns_dump_logs
exit "$rc"
