#!/usr/bin/env bash
# Many connect/disconnect cycles through merlon-vpn-cli against the local stack: a WireGuard
# server and merlon-tunneld in network namespaces of this test (testbed/netns_lib.sh), the dev
# backend adding the device as a peer, the CLI in the private keychain of with_keychain.sh.
# Every cycle must end connected, then disconnected; the helper's open descriptors and resident
# memory and those of a long-running `status --watch` CLI must not grow over the cycles.
# Usage: cli_soak_e2e.sh CLI TUNNELD [PYTHON] [CYCLES]. Exits 77 (skipped) unless root with
# namespaces.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cli="$(realpath "${1:?usage: cli_soak_e2e.sh CLI TUNNELD [PYTHON] [CYCLES]}")"
tunneld="$(realpath "${2:?usage: cli_soak_e2e.sh CLI TUNNELD [PYTHON] [CYCLES]}")"
python="${3:-python3}"
cycles="${4:-200}"
# The first cycles fill caches and pools for good; growth is measured from here on.
warmup=10
# Slack for what may legitimately be in flight when a sample is taken (a client's connection
# to the helper being closed); a leak of one per cycle would exceed it many times over.
fd_slack=2
# Allocator noise in the helper's resident memory; a leak of 8 KiB per cycle would exceed it.
rss_slack_kib=1536

# shellcheck source=../../testbed/netns_lib.sh
source "$root/testbed/netns_lib.sh"
netns_skip_unless_possible

tmp="$(mktemp -d /tmp/merlon-cli-soak.XXXXXX)"
WATCH_PID=""

# The test bed ends the backend, the helper and the server with the namespaces.
cleanup() {
    netns_stop_pid "$WATCH_PID"
    netns_down
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "cli_soak_e2e: FAILED: $*" >&2
    local log
    for log in "$tmp"/*.err "$tmp"/*.log "${TUNNELD_LOG:-}"; do
        [ -f "$log" ] && { echo "---- $log" >&2; tail -n 40 "$log" >&2; }
    done
    exit 1
}

fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

netns_up >"$tmp/netns.log" 2>&1 || fail "namespaces"
start_wg_server 2>>"$tmp/netns.log" || fail "WireGuard server"

anon_key="cli-soak-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
BACKEND_PYTHON="$python" netns_start_backend "$tmp" "$anon_key" 2>>"$tmp/netns.log" || fail "dev backend"
url="$BACKEND_URL"

start_tunneld "$tunneld" 2>>"$tmp/netns.log" || fail "merlon-tunneld"

cli_run() {
    "$cli" "$@" --backend-url "$url" --api-url "$url" --anon-key "$anon_key" \
        --tunnel-socket "$TUNNELD_SOCKET"
}

printf '%s\n' 'merlon-demo-2026' | cli_run login demo@merlon.test >"$tmp/login.out" 2>"$tmp/login.err" \
    || fail "login"
cli_run consent --accept >"$tmp/consent.out" 2>"$tmp/consent.err" || fail "consent --accept"

# A CLI that lives through every cycle, following the stages; it also tells when each
# disconnection has completed.
"$cli" status --watch --json --backend-url "$url" --api-url "$url" --anon-key "$anon_key" \
    --tunnel-socket "$TUNNELD_SOCKET" >"$tmp/watch.out" 2>"$tmp/watch.err" &
WATCH_PID=$!
netns_wait_for 600 test -s "$tmp/watch.out" || fail "status --watch printed nothing"

disconnected_events() { grep -c '"stage":"disconnected"' "$tmp/watch.out"; }
disconnected_since() { [ "$(disconnected_events)" -gt "$1" ]; }

base_helper_fds=""; base_helper_rss=""; base_watch_fds=""
peak_helper_fds=0; peak_helper_rss=0; peak_watch_fds=0
for cycle in $(seq "$cycles"); do
    before="$(disconnected_events)"
    cli_run connect >"$tmp/connect.out" 2>"$tmp/connect.err" || fail "cycle $cycle: connect exited $?"
    grep -qx 'VPN connecté' "$tmp/connect.out" || fail "cycle $cycle: connect did not end connected"
    cli_run disconnect >"$tmp/disconnect.out" 2>"$tmp/disconnect.err" || fail "cycle $cycle: disconnect exited $?"
    # The stop is accepted at once; the teardown follows and the watcher reports it.
    netns_wait_for 600 disconnected_since "$before" || fail "cycle $cycle: never reported disconnected"
    kill -0 "$TUNNELD_PID" 2>/dev/null || fail "cycle $cycle: merlon-tunneld ended"
    kill -0 "$WATCH_PID" 2>/dev/null || fail "cycle $cycle: status --watch ended"

    helper_fds="$(fd_count "$TUNNELD_PID")"
    helper_rss="$(rss_kib "$TUNNELD_PID")"
    watch_fds="$(fd_count "$WATCH_PID")"
    echo "cycle $cycle: helper fds $helper_fds rss ${helper_rss}KiB, watch fds $watch_fds" >>"$tmp/samples.log"
    if [ "$cycle" -eq "$warmup" ]; then
        base_helper_fds="$helper_fds"; base_helper_rss="$helper_rss"; base_watch_fds="$watch_fds"
    elif [ "$cycle" -gt "$warmup" ]; then
        [ "$helper_fds" -gt "$peak_helper_fds" ] && peak_helper_fds="$helper_fds"
        [ "$helper_rss" -gt "$peak_helper_rss" ] && peak_helper_rss="$helper_rss"
        [ "$watch_fds" -gt "$peak_watch_fds" ] && peak_watch_fds="$watch_fds"
    fi
done

if [ "$cycles" -gt "$warmup" ]; then
    # Judged on the last sample, which must be back within the slack of the one after warm-up.
    [ "$helper_fds" -le $((base_helper_fds + fd_slack)) ] \
        || fail "helper descriptors grew from $base_helper_fds to $helper_fds (peak $peak_helper_fds)"
    [ "$watch_fds" -le $((base_watch_fds + fd_slack)) ] \
        || fail "CLI descriptors grew from $base_watch_fds to $watch_fds (peak $peak_watch_fds)"
    [ "$helper_rss" -le $((base_helper_rss + rss_slack_kib)) ] \
        || fail "helper memory grew from ${base_helper_rss} KiB to ${helper_rss} KiB (peak ${peak_helper_rss} KiB)"
fi

kill -INT "$WATCH_PID"
wait "$WATCH_PID"
rc=$?
WATCH_PID=""
[ "$rc" -eq 0 ] || fail "status --watch exited $rc on SIGINT"
cli_run logout >"$tmp/logout.out" 2>"$tmp/logout.err" || fail "logout"
echo "cli_soak_e2e: $cycles cycles; helper fds $base_helper_fds -> $helper_fds," \
     "rss ${base_helper_rss} -> ${helper_rss} KiB; CLI watcher fds $base_watch_fds -> $watch_fds"
exit 0
