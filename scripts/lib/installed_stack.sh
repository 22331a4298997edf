# shellcheck shell=bash
# What the installed local-demo package needs to be tried on this machine: the dev backend on
# 127.0.0.1 at the address the package was built for, and a WireGuard server in a network
# namespace of its own, reachable from the machine through a veth pair. The installed service
# merlon-tunneld (the machine's own helper) brings the tunnel up; the dev backend gives devices
# a split tunnel (only the demo server's networks go through it), so the machine stays online
# while connected.
#
#   machine 10.201.2.1 --veth-- 10.201.2.2 server namespace (wg: 10.66.0.1/24, fd66::1/64)
#
# Uses scripts/lib/stack.sh (run folder, process records, clean-up) and
# testbed/netns_lib.sh (the WireGuard server). Call order: stack_init, stack_clean_stale,
# installed_start_network, installed_start_backend; stack_down ends it all.

INSTALLED_CLI=/usr/bin/merlon-vpn-cli
INSTALLED_SERVICE=merlon-tunneld.service
# Only these go through the tunnel: the demo server's tunnel networks.
INSTALLED_ALLOWED_IPS="10.66.0.0/24,fd66::/64"

# The backend address the installed local-demo package was built for. The programs never show
# the services' addresses, so it comes from the build settings: the builder's own
# MERLON_BACKEND_URL, as given to scripts/package, else this tree's default. Empty when the
# installed package says it is not a local-demo build.
installed_backend_url() {
    "$INSTALLED_CLI" --version 2>/dev/null | grep -q 'démonstration locale' || return 0
    if [ -n "${MERLON_BACKEND_URL:-}" ]; then
        printf '%s\n' "$MERLON_BACKEND_URL"
        return 0
    fi
    sed -n 's/^set(MERLON_BACKEND_URL "\([^"]*\)".*/\1/p' "$root/cmake/settings.cmake" | head -1
}

# Exits with advice when the package, its service or the tools the demo needs are missing.
installed_check() {
    [ -x "$INSTALLED_CLI" ] || stack_die "merlon-vpn is not installed (see README.md, Install)"
    local tool
    for tool in wireguard-go wg ip; do
        command -v "$tool" >/dev/null || stack_die "$tool is missing (sudo apt install wireguard-tools wireguard-go iproute2)"
    done
    [ -n "$(stack_python)" ] || stack_die "python3 is missing (sudo apt install python3)"
    if ! systemctl is-active --quiet "$INSTALLED_SERVICE" 2>/dev/null; then
        stack_die "the service $INSTALLED_SERVICE is not running (sudo systemctl start merlon-tunneld)"
    fi
}

# The server namespace, its link to the machine and the WireGuard server in it.
installed_start_network() {
    netns_skip_unless_possible
    if [ -n "$(ip -4 route show 10.201.2.0/24 2>/dev/null)" ]; then
        stack_die "10.201.2.0/24 is already routed on this machine; the demo server needs it"
    fi
    export NETNS_SERVER="mvpn-$NETNS_ID-server"
    NETNS_TMPDIR="$(mktemp -d /tmp/merlon-netns.XXXXXX)"
    chmod 0755 "$NETNS_TMPDIR"
    export NETNS_TMPDIR
    printf '%s\n' "$NETNS_SERVER" >"$STACK_DIR/namespaces"
    printf '%s\n' "/var/run/wireguard/mws$NETNS_ID.sock" >"$STACK_DIR/sockets"
    ip netns add "$NETNS_SERVER" || stack_die "could not create the namespace $NETNS_SERVER"
    NETNS_CREATED+=("$NETNS_SERVER")
    ip -n "$NETNS_SERVER" link set lo up
    # The machine's end is made inside the namespace and then moved out: deleting the
    # namespace takes the pair with it.
    ip -n "$NETNS_SERVER" link add veth0 type veth peer name "mvd$NETNS_ID" netns 1 \
        || stack_die "could not link the demo server's namespace to this machine"
    ip addr add 10.201.2.1/24 dev "mvd$NETNS_ID"
    ip link set "mvd$NETNS_ID" up
    ip -n "$NETNS_SERVER" addr add 10.201.2.2/24 dev veth0
    ip -n "$NETNS_SERVER" link set veth0 up
    start_wg_server 2>/dev/null || stack_die "the WireGuard server did not start (log: $NETNS_TMPDIR/wg-server.log)"
    stack_record_pid "$WG_SERVER_PID" wireguard-server
    stack_log "namespace $NETNS_SERVER; WireGuard server on $WG_SERVER_ENDPOINT"
}

# installed_start_backend PORT ANON_KEY: the dev backend on 127.0.0.1:PORT handing out split
# tunnels to the server above. Sets what stack_start_backend sets.
installed_start_backend() {
    local port="$1" anon_key="$2" i line
    local data="$STACK_DIR/backend"
    mkdir -p "$data"
    chmod 0700 "$data"
    STACK_ADMIN_TOKEN="$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')"
    "$(stack_python)" "$STACK_ROOT/devbackend/merlon_devbackend.py" \
        --port "$port" --anon-key "$anon_key" \
        --seed "$STACK_ROOT/devbackend/seed_users.json" --data-dir "$data" \
        --admin-token "$STACK_ADMIN_TOKEN" \
        --wg-server-public-key "$WG_SERVER_PUBLIC_KEY" \
        --wg-endpoint-host "${WG_SERVER_ENDPOINT%:*}" --wg-port "$WG_SERVER_PORT" \
        --wg-allowed-ips "$INSTALLED_ALLOWED_IPS" \
        --wg-uapi-socket "$WG_SERVER_UAPI_SOCKET" \
        >"$STACK_DIR/backend.out" 2>"$STACK_DIR/backend.log" &
    STACK_BACKEND_PID=$!
    stack_track_pid "$STACK_BACKEND_PID" devbackend
    line=""
    for i in $(seq 150); do
        line="$(grep -m1 '^READY port=' "$STACK_DIR/backend.out" 2>/dev/null)"
        [ -n "$line" ] && break
        kill -0 "$STACK_BACKEND_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$line" ]; then
        cat "$STACK_DIR/backend.log" >&2
        stack_die "the dev backend did not start on 127.0.0.1:$port (is another one running?)"
    fi
    STACK_BACKEND_PORT="${line#READY port=}"
    STACK_BACKEND_URL="http://127.0.0.1:$STACK_BACKEND_PORT"
    export STACK_BACKEND_URL STACK_BACKEND_PORT STACK_ADMIN_TOKEN STACK_BACKEND_PID
    stack_log "dev backend on $STACK_BACKEND_URL (pid $STACK_BACKEND_PID, log $STACK_DIR/backend.log)"
}
