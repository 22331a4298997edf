#!/usr/bin/env bash
# Builds the namespace test bed of testbed/netns_lib.sh (client, gateway, WireGuard server,
# a host behind the server), starts merlon-tunneld inside the client namespace with its socket
# and resolver folder in a temporary folder, runs PROGRAM with the test bed in its environment,
# and tears everything down by PID and name, whatever happened.
#
#   run.sh PATH/TO/merlon-tunneld PROGRAM [ARGS...]
#
# PROGRAM is tst_tunnel_e2e or tst_screen_e2e (the end-to-end tests) or bench_tunnel_connect
# (bench/). It finds the test bed in NETNS_CLIENT, NETNS_GATEWAY, NETNS_SERVER, NETNS_TMPDIR,
# TUNNELD_SOCKET, TUNNELD_IFNAME, TUNNELD_STATE_DIR, TUNNELD_PID, WG_SERVER_IF,
# WG_SERVER_PUBLIC_KEY, WG_SERVER_ENDPOINT, WG_SERVER_UAPI_SOCKET, WG_SERVER_TUNNEL_ADDR,
# BEHIND_HOST_ADDR (see netns_lib.sh), MERLON_E2E_RESOLV_DIR (the helper's --resolv-dir),
# MERLON_E2E_TUNNELD and MERLON_E2E_TUNNELD_OPTIONS (the helper and the options it runs with
# besides --socket, --ifname and --state-dir, for a test that starts it again) and MERLON_E2E_PID_FILE (PIDs
# of processes PROGRAM starts, ended here should PROGRAM die first).
# Exit status: PROGRAM's, 77 when not root or namespaces are not possible, 1 when the test bed
# could not be built.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tunneld="${1:?usage: run.sh PATH/TO/merlon-tunneld PROGRAM [ARGS...]}"
program="${2:?usage: run.sh PATH/TO/merlon-tunneld PROGRAM [ARGS...]}"
shift 2
tunneld="$(realpath "$tunneld")"
program="$(realpath "$program")"

# shellcheck source=../../testbed/netns_lib.sh
source "$here/../../testbed/netns_lib.sh"
netns_skip_unless_possible

program_pid=""
teardown() {
    local pid
    [ -n "$program_pid" ] && netns_stop_pid "$program_pid"
    if [ -n "${MERLON_E2E_PID_FILE:-}" ] && [ -f "$MERLON_E2E_PID_FILE" ]; then
        while read -r pid; do
            case "$pid" in '' | *[!0-9]*) continue ;; esac
            netns_stop_pid "$pid"
        done <"$MERLON_E2E_PID_FILE"
    fi
    netns_down
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Unique names per run: the interface's control socket is global across namespaces.
export NETNS_ID="${NETNS_ID:-e$$}"
netns_up || exit 1
start_wg_server || exit 1
export MERLON_E2E_RESOLV_DIR="$NETNS_TMPDIR/resolv"
export MERLON_E2E_PID_FILE="$NETNS_TMPDIR/pids"
mkdir -p "$MERLON_E2E_RESOLV_DIR"
: >"$MERLON_E2E_PID_FILE"
export MERLON_E2E_TUNNELD="$tunneld"
# Short health thresholds, so that a test can wait for a quiet server to be noticed.
export MERLON_E2E_TUNNELD_OPTIONS="--resolv-dir $MERLON_E2E_RESOLV_DIR --health-interval-ms 250 --health-silence-ms 3000"
# shellcheck disable=SC2086 # words without spaces (a mktemp folder and numbers)
start_tunneld "$tunneld" $MERLON_E2E_TUNNELD_OPTIONS || exit 1

# In the background so a signal to this script reaches the trap at once.
"$program" "$@" &
program_pid=$!
wait "$program_pid"
rc=$?
program_pid=""
if [ "$rc" -ne 0 ]; then
    for log in "$NETNS_TMPDIR"/*.log; do
        [ -f "$log" ] || continue
        echo "---- $log" >&2
        cat "$log" >&2
    done
fi
exit "$rc"
