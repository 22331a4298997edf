#!/usr/bin/env bash
# merlon-vpn-cli over a real tunnel: a WireGuard server and merlon-tunneld in network namespaces
# of this test (testbed/netns_lib.sh), the dev backend adding each registered device as a
# peer of that server, and the CLI in the private keychain of with_keychain.sh. It signs in,
# accepts the notice, connects, checks `status --json` and a ping through the tunnel from the
# client namespace, follows the stages with `status --watch`, disconnects and signs out.
# With STORE=file, the CLI runs where no session bus answers (no DBUS_SESSION_BUS_ADDRESS, no
# DISPLAY, an empty XDG_RUNTIME_DIR) on the file store, chosen first with `store file`.
# Usage: cli_tunnel_e2e.sh CLI TUNNELD [PYTHON [STORE]], STORE keychain (default) or file.
# Exits 77 (skipped) unless root with namespaces.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cli="$(realpath "${1:?usage: cli_tunnel_e2e.sh CLI TUNNELD [PYTHON]}")"
tunneld="$(realpath "${2:?usage: cli_tunnel_e2e.sh CLI TUNNELD [PYTHON]}")"
python="${3:-python3}"
store="${4:-keychain}"

# shellcheck source=../../testbed/netns_lib.sh
source "$root/testbed/netns_lib.sh"
netns_skip_unless_possible

tmp="$(mktemp -d /tmp/merlon-cli-e2e.XXXXXX)"
WATCH_PID=""

# The test bed ends the backend, the helper and the server with the namespaces.
cleanup() {
    netns_stop_pid "$WATCH_PID"
    netns_down
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "cli_tunnel_e2e: FAILED: $*" >&2
    local log
    for log in "$tmp"/*.out "$tmp"/*.err "$tmp"/*.log "${TUNNELD_LOG:-}"; do
        [ -f "$log" ] && { echo "---- $log" >&2; cat "$log" >&2; }
    done
    exit 1
}

# A JSON field of the one-line object in file $1.
json_field() {
    "$python" -c 'import json,sys; v=json.load(open(sys.argv[1])).get(sys.argv[2]); print("null" if v is None else (str(v).lower() if isinstance(v,bool) else v))' "$1" "$2"
}

netns_up >"$tmp/netns.log" 2>&1 || fail "namespaces"
start_wg_server 2>>"$tmp/netns.log" || fail "WireGuard server"

anon_key="cli-e2e-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
BACKEND_PYTHON="$python" netns_start_backend "$tmp" "$anon_key" 2>>"$tmp/netns.log" || fail "dev backend"
url="$BACKEND_URL"

start_tunneld "$tunneld" 2>>"$tmp/netns.log" || fail "merlon-tunneld"

# The CLI's environment: as it is (the keychain of with_keychain.sh), or without a session bus.
cli_env=(env)
if [ "$store" = file ]; then
    mkdir -m 0700 "$tmp/runtime" "$tmp/home"
    cli_env=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$tmp/runtime"
             HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data")
    if "${cli_env[@]}" dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.ListNames >/dev/null 2>&1; then
        fail "a session bus answers where the CLI runs"
    fi
fi

cli_run() {
    "${cli_env[@]}" "$cli" "$@" --backend-url "$url" --api-url "$url" --anon-key "$anon_key" \
        --tunnel-socket "$TUNNELD_SOCKET"
}

if [ "$store" = file ]; then
    cli_run store file >"$tmp/store.out" 2>"$tmp/store.err" || fail "store file"
fi

printf '%s\n' 'merlon-demo-2026' | cli_run login demo@merlon.test >"$tmp/login.out" 2>"$tmp/login.err" \
    || fail "login"
cli_run consent --accept >"$tmp/consent.out" 2>"$tmp/consent.err" || fail "consent --accept"

# The helper's settings: all off at first; "always require" blocks the client namespace while no
# tunnel is up (the gateway on its own link stops answering), a connection lifts that, a
# disconnect brings it back, and turning it off lifts it.
cli_run settings --json >"$tmp/settings.out" 2>"$tmp/settings.err" || fail "settings"
for field in local_network always_require connect_at_startup; do
    [ "$(json_field "$tmp/settings.out" "$field")" = false ] || fail "settings: $field is not off at first"
done
cli_run settings always-require maybe >"$tmp/settings-bad.out" 2>"$tmp/settings-bad.err"
[ $? -eq 2 ] || fail "settings with a bad value is not a usage error"
netns_exec_client ping -c 1 -W 2 10.201.1.1 >"$tmp/ping-lan.log" 2>&1 || fail "the gateway answers before the setting"
cli_run settings always-require on >"$tmp/settings-on.out" 2>"$tmp/settings-on.err" || fail "settings always-require on"
# French puts a no-break space before the colon.
grep -qx "Toujours exiger le VPN"$'\u00a0'": activé" "$tmp/settings-on.out" || fail "settings: no line for always require"
gateway_silent() { ! netns_exec_client ping -c 1 -W 1 10.201.1.1 >/dev/null 2>&1; }
netns_wait_for 300 gateway_silent || fail "always require does not block the client namespace"
blocked_by_setting() {
    cli_run status --json >"$tmp/status-blocked.out" 2>/dev/null
    [ "$(json_field "$tmp/status-blocked.out" reason)" = always_require ] \
        && [ "$(json_field "$tmp/status-blocked.out" traffic_blocked)" = true ]
}
netns_wait_for 300 blocked_by_setting || fail "status does not say the setting blocks traffic"
cli_run status >"$tmp/status-blocked.txt" 2>/dev/null
grep -q 'settings always-require off' "$tmp/status-blocked.txt" || fail "status does not say how to lift the block"

# Started directly (env execs it), so that $! is the CLI's PID; a background job of a script
# ignores SIGINT until the CLI installs its own handler.
"${cli_env[@]}" "$cli" status --watch --json --backend-url "$url" --api-url "$url" --anon-key "$anon_key" \
    --tunnel-socket "$TUNNELD_SOCKET" >"$tmp/watch.out" 2>"$tmp/watch.err" &
WATCH_PID=$!
netns_wait_for 600 test -s "$tmp/watch.out" || fail "status --watch printed nothing"

cli_run connect >"$tmp/connect.out" 2>"$tmp/connect.err"
rc=$?
[ "$rc" -eq 0 ] || fail "connect exited $rc"
grep -qx 'VPN connecté' "$tmp/connect.out" || fail "connect: no status label"
grep -qx 'Votre connection est sécurisée et non censurée' "$tmp/connect.out" || fail "connect: no outcome"

cli_run status --json >"$tmp/status-up.out" 2>"$tmp/status-up.err" || fail "status after connect"
[ "$(json_field "$tmp/status-up.out" connected)" = true ] || fail "status does not say connected"
[ "$(json_field "$tmp/status-up.out" stage_label)" = "VPN connecté" ] || fail "status label"
address="$(json_field "$tmp/status-up.out" assigned_ip)"
case "$address" in 10.66.0.*) ;; *) fail "assigned address '$address' is not in the tunnel pool" ;; esac
grep -qx "IP assignee: $address" "$tmp/connect.out" || fail "connect did not print the address"
cli_run status >"$tmp/status-up.txt" 2>/dev/null || fail "status (text) after connect"
grep -qx "IP assignee: $address" "$tmp/status-up.txt" || fail "status while connected does not show the address"
netns_exec_client ip -4 addr show dev "$TUNNELD_IFNAME" | grep -q "inet $address/" \
    || fail "the tunnel interface does not carry $address"

netns_exec_client ping -c 2 -W 2 "$WG_SERVER_TUNNEL_ADDR" >"$tmp/ping.log" 2>&1 || fail "ping to the server through the tunnel"
netns_exec_client ping -c 1 -W 2 "$BEHIND_HOST_ADDR" >>"$tmp/ping.log" 2>&1 || fail "ping behind the server (full tunnel)"
[ "$(json_field "$tmp/status-up.out" reason)" = null ] || fail "a connection did not lift the setting's block"

cli_run disconnect >"$tmp/disconnect.out" 2>"$tmp/disconnect.err" || fail "disconnect"
grep -qx "Votre connection n'est pas sécurisée" "$tmp/disconnect.out" || fail "disconnect: no outcome"
netns_wait_for 300 blocked_by_setting || fail "after a disconnect the setting does not block again"
cli_run settings always-require off --json >"$tmp/settings-off.out" 2>"$tmp/settings-off.err" \
    || fail "settings always-require off"
[ "$(json_field "$tmp/settings-off.out" always_require)" = false ] || fail "always require is still on"
netns_exec_client ping -c 1 -W 2 10.201.1.1 >>"$tmp/ping-lan.log" 2>&1 || fail "the gateway answers once it is off"
# The stop is accepted at once; the teardown follows.
status_says_disconnected() {
    cli_run status --json >"$tmp/status-down.out" 2>/dev/null
    [ "$(json_field "$tmp/status-down.out" stage)" = disconnected ]
}
netns_wait_for 300 status_says_disconnected || fail "status after disconnect"
# The address of the last connection stays in the JSON for scripts; the text no longer shows it
# as if it were still the machine's.
[ "$(json_field "$tmp/status-down.out" assigned_ip)" = "$address" ] || fail "last address lost"
cli_run status >"$tmp/status-down.txt" 2>/dev/null || fail "status (text) after disconnect"
grep -q "IP assignee" "$tmp/status-down.txt" && fail "status after disconnect still shows the tunnel's address"
if netns_exec_client ping -c 1 -W 1 "$WG_SERVER_TUNNEL_ADDR" >>"$tmp/ping.log" 2>&1; then
    fail "the server's tunnel address still answers after disconnect"
fi

kill -INT "$WATCH_PID"
wait "$WATCH_PID"
rc=$?
WATCH_PID=""
[ "$rc" -eq 0 ] || fail "status --watch exited $rc on SIGINT"
grep -q '"stage":"connecting"' "$tmp/watch.out" || fail "watch missed connecting"
grep -q '"stage":"connected"' "$tmp/watch.out" || fail "watch missed connected"
grep -q '"stage":"disconnected"' "$tmp/watch.out" || fail "watch missed disconnected"

cli_run logout >"$tmp/logout.out" 2>"$tmp/logout.err" || fail "logout"
cli_run status --json >"$tmp/status-out.out" 2>/dev/null || fail "status after logout"
[ "$(json_field "$tmp/status-out.out" signed_in)" = false ] || fail "still signed in after logout"
[ "$(json_field "$tmp/status-out.out" assigned_ip)" = null ] || fail "another account would see the address"

if [ "$store" = file ]; then
    secrets="$tmp/home/data/merlon-vpn/secrets.json"
    [ "$(stat -c %a "$tmp/home/data/merlon-vpn")" = 700 ] || fail "the store's folder is not 0700"
    [ "$(stat -c %a "$secrets")" = 600 ] || fail "the secrets file is not 0600"
    grep -q merlon_wg_private_key "$secrets" || fail "the identity is not in the file store"
fi

# Nothing secret reached the terminal.
if grep -rqi -e 'merlon-demo-2026' -e 'PrivateKey' -e "$anon_key" "$tmp"/*.out "$tmp"/*.err; then
    fail "a secret reached the CLI's output"
fi
echo "cli_tunnel_e2e ($store store): connected with $address, ping through the tunnel, disconnected, signed out"
exit 0
