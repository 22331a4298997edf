#!/usr/bin/env bash
# Smoke test of the local stack behind scripts/run:
#   1. a run killed outright (SIGKILL) leaves its namespaces and processes behind;
#   2. the next run cleans them up, and one connection goes through it end to end
#      (stack_smoke.py: sign-in, registration, tunnel through merlon-tunneld, ping);
#   3. SIGTERM stops that run and leaves nothing behind.
# Usage: stack_smoke.sh BUILD_DIR. Exits 77 (skipped) when not root or namespaces are not
# permitted.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath "${1:?usage: stack_smoke.sh BUILD_DIR}")"

# shellcheck source=../../testbed/netns_lib.sh
source "$root/testbed/netns_lib.sh"
netns_skip_unless_possible
python=/usr/bin/python3
[ -x "$python" ] || python="$(command -v python3)"

tmp="$(mktemp -d /tmp/merlon-stack-smoke.XXXXXX)"
RUN_PIDS=()

fail() {
    echo "stack_smoke: FAILED: $*" >&2
    local log
    for log in "$tmp"/*.log; do
        [ -f "$log" ] && { echo "---- $log" >&2; cat "$log" >&2; }
    done
    exit 1
}

# Start time of a process, to tell it from a later one with the same PID.
proc_start() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    stat="${stat##*) }"
    # shellcheck disable=SC2086
    set -- $stat
    printf '%s' "${20}"
}

# Processes of a run (from its env file) that still live, as "pid:start" words.
alive_of() {
    local entry out=""
    for entry in $1; do
        [ "$(proc_start "${entry%%:*}")" = "${entry#*:}" ] && out+="$entry "
    done
    printf '%s' "$out"
}

namespaces_of() { ip netns list 2>/dev/null | awk '{print $1}' | grep "^mvpn-$1-" || true; }

# Safety net: whatever a failed test left is ended by PID and its namespaces removed.
cleanup() {
    local pid f entry id ns
    for pid in "${RUN_PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${RUN_PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    for f in "$tmp"/run*.vars; do
        [ -f "$f" ] || continue
        # shellcheck disable=SC1090
        source "$f"
        for entry in $(alive_of "$MERLON_RUN_PIDS"); do
            kill -KILL "${entry%%:*}" 2>/dev/null
        done
        for ns in $(namespaces_of "$MERLON_RUN_NETNS_ID"); do
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
            ip netns del "$ns"
            rm -rf "/etc/netns/$ns"
        done
        rm -rf "$MERLON_RUN_DIR"
        rm -f "/var/run/wireguard/mws$MERLON_RUN_NETNS_ID.sock" "/var/run/wireguard/mwc$MERLON_RUN_NETNS_ID.sock"
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# start_run N: scripts/run --no-app in the background; waits until it is up (its env file
# appears). Sets RUN_PID and sources the env file.
start_run() {
    local n="$1" i
    "$root/scripts/run" --no-app --no-setup --no-build --build-dir "$build" --port 0 \
        --env-file "$tmp/run$n.env" >"$tmp/run$n.log" 2>&1 &
    RUN_PID=$!
    RUN_PIDS+=("$RUN_PID")
    for i in $(seq 600); do
        [ -f "$tmp/run$n.env" ] && break
        kill -0 "$RUN_PID" 2>/dev/null || fail "scripts/run (run $n) ended before the stack was up"
        sleep 0.1
    done
    [ -f "$tmp/run$n.env" ] || fail "the stack of run $n did not come up in 60 s"
    cp "$tmp/run$n.env" "$tmp/run$n.vars"
    # shellcheck disable=SC1090
    source "$tmp/run$n.vars"
    echo "stack_smoke: run $n up (pid $RUN_PID, namespaces mvpn-$MERLON_RUN_NETNS_ID-*)"
}

# --- 1. a run killed outright ------------------------------------------------------------
start_run 1
first_pids="$MERLON_RUN_PIDS"
first_id="$MERLON_RUN_NETNS_ID"
first_dir="$MERLON_RUN_DIR"
kill -KILL "$RUN_PID"
wait "$RUN_PID" 2>/dev/null
[ -n "$(namespaces_of "$first_id")" ] || fail "the killed run left no namespaces (nothing to clean up?)"
[ -n "$(alive_of "$first_pids")" ] || fail "the killed run left no processes (nothing to clean up?)"

# --- 2. the next run cleans up and carries a connection -----------------------------------
start_run 2
[ -z "$(namespaces_of "$first_id")" ] || fail "namespaces of the killed run are still there: $(namespaces_of "$first_id")"
[ -z "$(alive_of "$first_pids")" ] || fail "processes of the killed run still live: $(alive_of "$first_pids")"
[ ! -e "$first_dir" ] || fail "the run folder of the killed run is still there"
[ ! -e "/var/run/wireguard/mws$first_id.sock" ] || fail "the control socket of the killed run is still there"
echo "stack_smoke: leftovers of the killed run removed"

(
    set -a
    # shellcheck disable=SC1090
    source "$tmp/run2.vars"
    exec "$python" "$here/stack_smoke.py"
) >"$tmp/connection.log" 2>&1
rc=$?
cat "$tmp/connection.log"
[ "$rc" -eq 0 ] || fail "the connection through the stack failed"

# --- 3. SIGTERM stops everything -----------------------------------------------------------
kill -TERM "$RUN_PID"
wait "$RUN_PID"
rc=$?
[ "$rc" -eq 143 ] || fail "scripts/run ended with status $rc after SIGTERM (expected 143)"
[ -z "$(namespaces_of "$MERLON_RUN_NETNS_ID")" ] || fail "namespaces left behind: $(namespaces_of "$MERLON_RUN_NETNS_ID")"
[ -z "$(alive_of "$MERLON_RUN_PIDS")" ] || fail "processes left behind: $(alive_of "$MERLON_RUN_PIDS")"
[ ! -e "$MERLON_RUN_DIR" ] || fail "run folder left behind: $MERLON_RUN_DIR"
[ ! -e "$tmp/run2.env" ] || fail "the env file was not removed"
for sock in "/var/run/wireguard/mws$MERLON_RUN_NETNS_ID.sock" "/var/run/wireguard/mwc$MERLON_RUN_NETNS_ID.sock"; do
    [ ! -e "$sock" ] || fail "control socket left behind: $sock"
done
echo "stack_smoke: stopped cleanly, nothing left behind"
