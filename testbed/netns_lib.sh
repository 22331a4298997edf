# shellcheck shell=bash
# The one network-namespace test bed of Merlon VPN: a client, a gateway, a
# WireGuard server and a host behind the server, each in a namespace of its own,
# the tunnel helper running inside the client namespace, and the dev backend on
# 127.0.0.1 adding devices as peers of that server. Every test that needs a
# real tunnel (tests/netns, tests/cli, tests/tunnel_e2e, tests/packaging) and
# the local stack of scripts/run (scripts/lib/stack.sh) build on it.
#
#   client (10.201.1.2) -- gateway (10.201.1.1 | 10.201.2.1) -- server (10.201.2.2)
#                                                                 |  wg: 10.66.0.1/24, fd66::1/64
#                                                                 +-- behind (10.77.0.1, via 10.77.0.254)
#
# The endpoint (10.201.2.2) is not on the client's own subnet, so a full tunnel
# really has to keep the endpoint reachable by policy routing. The gateway and
# the client have no route to 10.66.0.0/24 or 10.77.0.0/24: those are reachable
# only through the tunnel.
#
# Usage (as root):
#   source testbed/netns_lib.sh
#   netns_skip_unless_possible          # exits 77 when not root / namespaces not permitted
#   trap netns_down EXIT
#   netns_up                            # namespaces, links, routes
#   start_wg_server                     # wireguard-go server in the server namespace
#   netns_client_keys                   # a client key pair
#   wg_server_add_peer "$WG_CLIENT_PUBLIC_KEY" "10.66.0.2/32,fd66::2/128"
#   start_tunneld /path/to/merlon-tunneld [extra options...]
#   netns_start_backend "$DIR" "$ANON_KEY"   # dev backend on 127.0.0.1 (optional)
# (netns_up_with_peer does the first four steps; netns_dump_logs shows the logs.)
#
# Waiting: netns_wait_for TENTHS COMMAND... polls COMMAND until it succeeds, for
# at most TENTHS tenths of a second; netns_stop_pid PID ends one process.
#
# Variables set (all exported):
#   netns_up:        NETNS_ID (unique per run, from $$), NETNS_CLIENT, NETNS_GATEWAY,
#                    NETNS_SERVER, NETNS_BEHIND (namespace names), NETNS_TMPDIR
#                    (temporary folder, mode 0755, removed by netns_down)
#   start_wg_server: WG_SERVER_IF, WG_SERVER_PID, WG_SERVER_PUBLIC_KEY, WG_SERVER_PORT,
#                    WG_SERVER_ENDPOINT ("10.201.2.2:51820"), WG_SERVER_TUNNEL_ADDR
#                    (10.66.0.1), WG_SERVER_TUNNEL_ADDR6 (fd66::1),
#                    WG_SERVER_UAPI_SOCKET (/var/run/wireguard/IF.sock, for the dev
#                    backend to add peers), BEHIND_HOST_ADDR (10.77.0.1)
#   netns_client_keys: WG_CLIENT_PRIVATE_KEY, WG_CLIENT_PUBLIC_KEY, and the files
#                    $NETNS_TMPDIR/client.key / client.pub
#   start_tunneld:   TUNNELD_PID, TUNNELD_SOCKET, TUNNELD_IFNAME, TUNNELD_LOG,
#                    TUNNELD_STATE_DIR (the helper's --state-dir)
#                    (each call starts another helper with a new socket; the
#                    interface name stays the same unless TUNNELD_IFNAME is set
#                    to something else first)
#   netns_start_backend: BACKEND_PID, BACKEND_PORT, BACKEND_URL (http://127.0.0.1:PORT)
#
# netns_down ends every process this library started (by PID, then any process
# still inside the namespaces it made), deletes those namespaces and their
# /etc/netns folders, stale control sockets and the temporary folder. It is
# safe to call more than once and after a partial netns_up.

NETNS_PIDS=()
NETNS_CREATED=()

netns_log() { printf 'netns: %s\n' "$*" >&2; }

# Exits 77 (skipped) when this machine cannot run the namespace tests.
netns_skip_unless_possible() {
    if [ "$(id -u)" -ne 0 ]; then
        netns_log "skipped: needs root"
        exit 77
    fi
    local probe="mvpnprobe$$"
    if ! ip netns add "$probe" 2>/dev/null; then
        netns_log "skipped: 'ip netns add' is not permitted here"
        exit 77
    fi
    ip netns del "$probe"
    if [ ! -c /dev/net/tun ]; then
        netns_log "skipped: /dev/net/tun is missing"
        exit 77
    fi
    local tool
    for tool in wireguard-go wg; do
        if ! command -v "$tool" >/dev/null; then
            netns_log "skipped: $tool is not installed"
            exit 77
        fi
    done
}

netns_track_pid() { NETNS_PIDS+=("$1"); }

# Runs a command inside the client namespace.
netns_exec_client() { ip netns exec "$NETNS_CLIENT" "$@"; }

netns_up() {
    export NETNS_ID="${NETNS_ID:-$$}"
    export NETNS_CLIENT="mvpn-$NETNS_ID-client"
    export NETNS_GATEWAY="mvpn-$NETNS_ID-gw"
    export NETNS_SERVER="mvpn-$NETNS_ID-server"
    export NETNS_BEHIND="mvpn-$NETNS_ID-behind"
    NETNS_TMPDIR="$(mktemp -d /tmp/merlon-netns.XXXXXX)"
    chmod 0755 "$NETNS_TMPDIR"
    export NETNS_TMPDIR
    NETNS_CREATED=()
    local ns
    for ns in "$NETNS_CLIENT" "$NETNS_GATEWAY" "$NETNS_SERVER" "$NETNS_BEHIND"; do
        ip netns add "$ns" || return 1
        NETNS_CREATED+=("$ns")
        ip -n "$ns" link set lo up
    done
    # Each veth pair is made directly inside its two namespaces.
    ip -n "$NETNS_CLIENT" link add veth0 type veth peer name vc netns "$NETNS_GATEWAY" || return 1
    ip -n "$NETNS_SERVER" link add veth0 type veth peer name vs netns "$NETNS_GATEWAY" || return 1
    ip -n "$NETNS_BEHIND" link add veth0 type veth peer name vh netns "$NETNS_SERVER" || return 1

    ip -n "$NETNS_CLIENT" addr add 10.201.1.2/24 dev veth0
    ip -n "$NETNS_GATEWAY" addr add 10.201.1.1/24 dev vc
    ip -n "$NETNS_GATEWAY" addr add 10.201.2.1/24 dev vs
    ip -n "$NETNS_SERVER" addr add 10.201.2.2/24 dev veth0
    ip -n "$NETNS_SERVER" addr add 10.77.0.254/24 dev vh
    ip -n "$NETNS_BEHIND" addr add 10.77.0.1/24 dev veth0
    ip -n "$NETNS_CLIENT" link set veth0 up
    ip -n "$NETNS_GATEWAY" link set vc up
    ip -n "$NETNS_GATEWAY" link set vs up
    ip -n "$NETNS_SERVER" link set veth0 up
    ip -n "$NETNS_SERVER" link set vh up
    ip -n "$NETNS_BEHIND" link set veth0 up

    ip -n "$NETNS_CLIENT" route add default via 10.201.1.1
    ip -n "$NETNS_SERVER" route add 10.201.1.0/24 via 10.201.2.1
    ip -n "$NETNS_BEHIND" route add default via 10.77.0.254
    ip netns exec "$NETNS_GATEWAY" sysctl -q -w net.ipv4.ip_forward=1
    ip netns exec "$NETNS_SERVER" sysctl -q -w net.ipv4.ip_forward=1
    netns_log "namespaces up: $NETNS_CLIENT $NETNS_GATEWAY $NETNS_SERVER $NETNS_BEHIND"
}

# netns_wait_for TENTHS COMMAND...: true as soon as COMMAND succeeds; false when it
# still fails after about TENTHS tenths of a second. Deadlines are generous (the
# machine may be loaded); the condition, not the time, decides.
netns_wait_for() {
    local tries="$1"
    shift
    until "$@"; do
        [ "$tries" -gt 0 ] || return 1
        tries=$((tries - 1))
        sleep 0.1
    done
}

# Waits until the Unix socket at $1 exists (at most $2 tenths of a second).
netns_wait_socket() {
    local path="$1" tries="${2:-300}"
    netns_wait_for "$tries" test -S "$path" && return 0
    netns_log "socket $path did not appear"
    return 1
}

start_wg_server() {
    export WG_SERVER_IF="mws$NETNS_ID"
    export WG_SERVER_PORT=51820
    export WG_SERVER_ENDPOINT="10.201.2.2:$WG_SERVER_PORT"
    export WG_SERVER_TUNNEL_ADDR=10.66.0.1
    export WG_SERVER_TUNNEL_ADDR6=fd66::1
    export WG_SERVER_UAPI_SOCKET="/var/run/wireguard/$WG_SERVER_IF.sock"
    export BEHIND_HOST_ADDR=10.77.0.1
    (umask 077 && wg genkey >"$NETNS_TMPDIR/server.key")
    WG_SERVER_PUBLIC_KEY="$(wg pubkey <"$NETNS_TMPDIR/server.key")"
    export WG_SERVER_PUBLIC_KEY
    WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error ip netns exec "$NETNS_SERVER" wireguard-go "$WG_SERVER_IF" \
        >>"$NETNS_TMPDIR/wg-server.log" 2>&1 &
    WG_SERVER_PID=$!
    export WG_SERVER_PID
    netns_track_pid "$WG_SERVER_PID"
    netns_wait_socket "$WG_SERVER_UAPI_SOCKET" || return 1
    ip netns exec "$NETNS_SERVER" wg set "$WG_SERVER_IF" private-key "$NETNS_TMPDIR/server.key" \
        listen-port "$WG_SERVER_PORT" || return 1
    ip -n "$NETNS_SERVER" addr add "$WG_SERVER_TUNNEL_ADDR/24" dev "$WG_SERVER_IF"
    ip -n "$NETNS_SERVER" -6 addr add "$WG_SERVER_TUNNEL_ADDR6/64" dev "$WG_SERVER_IF"
    ip -n "$NETNS_SERVER" link set "$WG_SERVER_IF" up
    netns_log "WireGuard server $WG_SERVER_IF (pid $WG_SERVER_PID) on $WG_SERVER_ENDPOINT"
}

# netns_up_with_peer: the namespaces, the WireGuard server and a client key pair the server
# knows as 10.66.0.2/32, fd66::2/128 (what a test of the helper alone needs).
netns_up_with_peer() {
    netns_up || return 1
    start_wg_server || return 1
    netns_client_keys
    wg_server_add_peer "$WG_CLIENT_PUBLIC_KEY" "10.66.0.2/32,fd66::2/128"
}

# Prints every log of the test bed's folder to stderr (after a failure).
netns_dump_logs() {
    local log
    for log in "$NETNS_TMPDIR"/*.log; do
        [ -f "$log" ] || continue
        echo "---- $log" >&2
        cat "$log" >&2
    done
}

# wg_server_add_peer PUBLIC_KEY ALLOWED_IPS (comma separated)
wg_server_add_peer() {
    ip netns exec "$NETNS_SERVER" wg set "$WG_SERVER_IF" peer "$1" allowed-ips "$2"
}

netns_client_keys() {
    (umask 077 && wg genkey >"$NETNS_TMPDIR/client.key")
    wg pubkey <"$NETNS_TMPDIR/client.key" >"$NETNS_TMPDIR/client.pub"
    WG_CLIENT_PRIVATE_KEY="$(cat "$NETNS_TMPDIR/client.key")"
    WG_CLIENT_PUBLIC_KEY="$(cat "$NETNS_TMPDIR/client.pub")"
    export WG_CLIENT_PRIVATE_KEY WG_CLIENT_PUBLIC_KEY
}

# start_tunneld BINARY [extra options...]
# Starts the helper inside the client namespace, its socket in NETNS_TMPDIR.
TUNNELD_COUNT=0
start_tunneld() {
    local bin="$1"
    shift
    TUNNELD_COUNT=$((TUNNELD_COUNT + 1))
    export TUNNELD_IFNAME="${TUNNELD_IFNAME:-mwc$NETNS_ID}"
    export TUNNELD_SOCKET="$NETNS_TMPDIR/tunneld$TUNNELD_COUNT/tunneld.sock"
    export TUNNELD_LOG="$NETNS_TMPDIR/tunneld$TUNNELD_COUNT.log"
    export TUNNELD_STATE_DIR="$NETNS_TMPDIR/state$TUNNELD_COUNT"
    ip netns exec "$NETNS_CLIENT" "$bin" --socket "$TUNNELD_SOCKET" --ifname "$TUNNELD_IFNAME" \
        --state-dir "$TUNNELD_STATE_DIR" \
        --handshake-timeout-ms "${TUNNELD_HANDSHAKE_TIMEOUT_MS:-10000}" "$@" >>"$TUNNELD_LOG" 2>&1 &
    TUNNELD_PID=$!
    export TUNNELD_PID
    netns_track_pid "$TUNNELD_PID"
    netns_wait_socket "$TUNNELD_SOCKET" || { cat "$TUNNELD_LOG" >&2; return 1; }
    netns_log "merlon-tunneld (pid $TUNNELD_PID) on $TUNNELD_SOCKET"
}

netns_python() {
    if [ -x /usr/bin/python3 ]; then printf '/usr/bin/python3'; else command -v python3; fi
}

# netns_backend_ready: true once the dev backend printed its port, false (at once) when it died.
netns_backend_ready() {
    local line
    line="$(grep -m1 '^READY port=' "$NETNS_BACKEND_OUT" 2>/dev/null)"
    if [ -n "$line" ]; then
        BACKEND_PORT="${line#READY port=}"
        return 0
    fi
    kill -0 "$BACKEND_PID" 2>/dev/null || { BACKEND_DIED=1; return 0; }
    return 1
}

# netns_start_backend DIR ANON_KEY [PORT [OPTIONS...]]: the dev backend on 127.0.0.1 (PORT 0 or
# none: any free port), adding each registered device as a peer of the WireGuard server of
# start_wg_server. Its data folder is DIR/backend (0700), its output DIR/backend.out and
# DIR/backend.log. Python: BACKEND_PYTHON, else /usr/bin/python3. Ended by netns_down.
netns_start_backend() {
    local dir="$1" anon_key="$2" port="${3:-0}"
    shift 2
    [ $# -gt 0 ] && shift
    local root
    root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    mkdir -p "$dir/backend"
    chmod 0700 "$dir/backend"
    NETNS_BACKEND_OUT="$dir/backend.out"
    "${BACKEND_PYTHON:-$(netns_python)}" "$root/devbackend/merlon_devbackend.py" \
        --port "$port" --anon-key "$anon_key" \
        --seed "$root/devbackend/seed_users.json" --data-dir "$dir/backend" \
        --wg-server-public-key "$WG_SERVER_PUBLIC_KEY" \
        --wg-endpoint-host "${WG_SERVER_ENDPOINT%:*}" --wg-port "$WG_SERVER_PORT" \
        --wg-uapi-socket "$WG_SERVER_UAPI_SOCKET" "$@" >"$NETNS_BACKEND_OUT" 2>"$dir/backend.log" &
    BACKEND_PID=$!
    BACKEND_DIED=0
    BACKEND_PORT=""
    netns_track_pid "$BACKEND_PID"
    # A caller that keeps its own record of what it started (scripts/lib/stack.sh) hears of it
    # at once, before the wait, so that even a run killed while waiting can be cleaned up.
    if declare -F netns_on_backend_start >/dev/null; then netns_on_backend_start "$BACKEND_PID"; fi
    if ! netns_wait_for 600 netns_backend_ready || [ "$BACKEND_DIED" = 1 ]; then
        netns_log "the dev backend did not start (log: $dir/backend.log)"
        return 1
    fi
    BACKEND_URL="http://127.0.0.1:$BACKEND_PORT"
    export BACKEND_PID BACKEND_PORT BACKEND_URL
    netns_log "dev backend (pid $BACKEND_PID) on $BACKEND_URL"
}

# Ends one process by PID: SIGTERM, then SIGKILL after about 3 seconds. Nothing for an
# empty PID; a child that already ended is reaped.
netns_stop_pid() {
    local pid="$1" i
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 30); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

netns_down() {
    local pid ns sock
    for pid in "${NETNS_PIDS[@]}"; do
        netns_stop_pid "$pid"
    done
    NETNS_PIDS=()
    for ns in "${NETNS_CREATED[@]}"; do
        # Anything still running inside a namespace we made (children of the above).
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
    done
    for ns in "${NETNS_CREATED[@]}"; do
        ip netns del "$ns" 2>/dev/null
        case "$ns" in mvpn-*) rm -rf "/etc/netns/$ns" ;; esac
    done
    NETNS_CREATED=()
    for sock in "/var/run/wireguard/mws$NETNS_ID.sock" "/var/run/wireguard/${TUNNELD_IFNAME:-mwc$NETNS_ID}.sock"; do
        rm -f "$sock"
    done
    if [ -n "${NETNS_TMPDIR:-}" ] && [ -d "$NETNS_TMPDIR" ]; then
        rm -rf "$NETNS_TMPDIR"
    fi
    NETNS_TMPDIR=""
}
