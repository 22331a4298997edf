# shellcheck shell=bash
# The local Merlon VPN stack on one machine, as shell functions (sourced by scripts/run and the
# stack smoke test):
#
#   dev backend (127.0.0.1:PORT)                 app (machine's own namespace)
#        |  adds peers over UAPI                   |  talks to the helper over a Unix socket
#   WireGuard server (server namespace)  <----  merlon-tunneld (client namespace)
#
# The namespaces and the WireGuard server come from testbed/netns_lib.sh. Everything a run
# starts is recorded in its private run folder (STACK_DIR, /tmp/merlon-run.XXXXXX): the owner's
# PID, each process's PID with its start time, the namespaces and control sockets it made. A
# later run uses that record to clean up after a run that was killed outright
# (stack_clean_stale), so only processes that really are ours are ever signalled.
#
# Call order: stack_init, stack_clean_stale, stack_start_network, stack_start_backend,
# stack_start_tunneld, then (for the app) stack_start_keyring, stack_start_display; stack_down
# ends it all and is safe to call more than once.

STACK_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
STACK_ROOT="$(cd "$STACK_LIB_DIR/../.." && pwd)"
# shellcheck source=../../testbed/netns_lib.sh
source "$STACK_ROOT/testbed/netns_lib.sh"

STACK_PIDS=()   # processes started here outside netns_lib (ended in reverse order)
STACK_DOWN_DONE=0

stack_log() { printf 'run: %s\n' "$*" >&2; }
stack_die() { printf 'run: error: %s\n' "$*" >&2; exit 1; }

# The start time of a process (clock ticks since boot), used with its PID to recognise it
# later. Empty when the process does not exist.
stack_proc_start() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    # Field 22; the command name (field 2) may hold blanks, so cut after its closing ')'.
    stat="${stat##*) }"
    # shellcheck disable=SC2086
    set -- $stat
    printf '%s' "${20}"
}

stack_python() {
    if [ -x /usr/bin/python3 ]; then printf '/usr/bin/python3'; else command -v python3; fi
}

# stack_init: the run folder and this run's unique namespace id.
#   STACK_APP_USER (default: the caller) is the user the app and its session run as.
stack_init() {
    STACK_APP_USER="${STACK_APP_USER:-$(id -un)}"
    STACK_APP_UID="$(id -u "$STACK_APP_USER")" || stack_die "unknown user $STACK_APP_USER"
    STACK_APP_GID="$(id -g "$STACK_APP_USER")"
    STACK_DIR="$(mktemp -d /tmp/merlon-run.XXXXXX)"
    chmod 0711 "$STACK_DIR"   # the helper's socket below must be reachable by the app's user
    printf '%s %s\n' "$$" "$(stack_proc_start $$)" >"$STACK_DIR/owner"
    : >"$STACK_DIR/pids"
    : >"$STACK_DIR/namespaces"
    : >"$STACK_DIR/sockets"
    # "r" keeps these apart from the test bed's own namespaces (mvpn-<pid>-…).
    export NETNS_ID="r$$"
    STACK_AS_APP=()
    if [ "$(id -u)" -ne "$STACK_APP_UID" ]; then
        STACK_AS_APP=(setpriv --reuid="$STACK_APP_UID" --regid="$STACK_APP_GID" --init-groups --)
    fi
    export STACK_DIR STACK_APP_USER STACK_APP_UID STACK_APP_GID
}

# A folder in the run folder that belongs to the app's user, mode 0700.
stack_private_dir() {
    mkdir -p "$STACK_DIR/$1"
    chmod 0700 "$STACK_DIR/$1"
    chown "$STACK_APP_UID:$STACK_APP_GID" "$STACK_DIR/$1"
    printf '%s' "$STACK_DIR/$1"
}

# stack_record_pid PID NAME: remember a process for stack_down and for a later stale clean-up.
stack_record_pid() {
    printf '%s %s %s\n' "$1" "$(stack_proc_start "$1")" "$2" >>"$STACK_DIR/pids"
}

stack_track_pid() {
    STACK_PIDS+=("$1")
    stack_record_pid "$1" "$2"
}

# Runs a command as the app's user (directly when that is who we are). For a process started
# in the background use "${STACK_AS_APP[@]}" cmd & instead, so that $! is the process itself.
stack_as_app_user() { "${STACK_AS_APP[@]}" "$@"; }

# Ends PID when it is still the process recorded with START (or START is empty and it lives).
stack_end_recorded() {
    local pid="$1" start="$2" i
    [ -n "$start" ] || return 0
    [ "$(stack_proc_start "$pid")" = "$start" ] || return 0
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 30); do
        [ "$(stack_proc_start "$pid")" = "$start" ] || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    return 0
}

stack_remove_namespace() {
    local ns="$1" pid
    case "$ns" in mvpn-r[0-9]*-*) ;; *) return 0 ;; esac
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
}

# Removes what runs killed outright left behind: for every run folder whose owner is gone, the
# processes it recorded (when still the same processes), its namespaces, control sockets and the
# folder; then any namespace of ours (mvpn-r<pid>-…) whose run process no longer exists.
stack_clean_stale() {
    local dir owner ostart pid start name ns sock
    for dir in /tmp/merlon-run.*; do
        [ -f "$dir/owner" ] || continue
        [ "$dir" = "${STACK_DIR:-}" ] && continue
        read -r owner ostart <"$dir/owner" || continue
        [ -n "$owner" ] && [ "$(stack_proc_start "$owner")" = "$ostart" ] && continue
        stack_log "cleaning up after an earlier run that did not finish ($dir)"
        if [ -f "$dir/pids" ]; then
            tac "$dir/pids" | while read -r pid start name; do
                stack_end_recorded "$pid" "$start"
            done
        fi
        if [ -f "$dir/namespaces" ]; then
            while read -r ns; do stack_remove_namespace "$ns"; done <"$dir/namespaces"
        fi
        if [ -f "$dir/sockets" ]; then
            while read -r sock; do
                case "$sock" in /var/run/wireguard/mw[sc]r[0-9]*.sock) rm -f "$sock" ;; esac
            done <"$dir/sockets"
        fi
        rm -rf "$dir"
    done
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        case "$ns" in mvpn-r[0-9]*-*) ;; *) continue ;; esac
        owner="${ns#mvpn-r}"
        owner="${owner%%-*}"
        [ "$owner" = "$$" ] && continue
        [ -d "/proc/$owner" ] && continue
        stack_log "removing namespace $ns left by an earlier run"
        stack_remove_namespace "$ns"
        rm -f "/var/run/wireguard/mwsr$owner.sock" "/var/run/wireguard/mwcr$owner.sock"
    done
}

# Namespaces and the WireGuard server (see netns_lib.sh for the addresses).
stack_start_network() {
    netns_skip_unless_possible
    printf '%s\n' "mvpn-$NETNS_ID-client" "mvpn-$NETNS_ID-gw" "mvpn-$NETNS_ID-server" \
        "mvpn-$NETNS_ID-behind" >"$STACK_DIR/namespaces"
    printf '%s\n' "/var/run/wireguard/mws$NETNS_ID.sock" "/var/run/wireguard/mwc$NETNS_ID.sock" \
        >"$STACK_DIR/sockets"
    netns_up >/dev/null 2>&1 || stack_die "could not create the network namespaces"
    start_wg_server 2>/dev/null || stack_die "the WireGuard server did not start (log: $NETNS_TMPDIR/wg-server.log)"
    stack_record_pid "$WG_SERVER_PID" wireguard-server
    stack_log "namespaces $NETNS_CLIENT, $NETNS_SERVER; WireGuard server on $WG_SERVER_ENDPOINT"
}

# stack_start_backend PORT ANON_KEY: the dev backend on 127.0.0.1, pointed at the WireGuard
# server so each registered device becomes one of its peers. Sets STACK_BACKEND_URL,
# STACK_BACKEND_PORT, STACK_ADMIN_TOKEN, STACK_BACKEND_PID.
netns_on_backend_start() { stack_track_pid "$1" devbackend; }
stack_start_backend() {
    local port="$1" anon_key="$2"
    STACK_ADMIN_TOKEN="$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')"
    if ! BACKEND_PYTHON="$(stack_python)" netns_start_backend "$STACK_DIR" "$anon_key" "$port" \
        --admin-token "$STACK_ADMIN_TOKEN" 2>/dev/null; then
        cat "$STACK_DIR/backend.log" >&2
        if [ "$port" != 0 ] && ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
            stack_die "port $port on 127.0.0.1 is taken by another program; the app is built to use it"
        fi
        stack_die "the dev backend did not start"
    fi
    STACK_BACKEND_PID="$BACKEND_PID"
    STACK_BACKEND_PORT="$BACKEND_PORT"
    STACK_BACKEND_URL="$BACKEND_URL"
    export STACK_BACKEND_URL STACK_BACKEND_PORT STACK_ADMIN_TOKEN STACK_BACKEND_PID
    stack_log "dev backend on $STACK_BACKEND_URL (pid $STACK_BACKEND_PID, log $STACK_DIR/backend.log)"
}

# stack_start_tunneld BINARY: merlon-tunneld inside the client namespace, serving the app's user,
# its socket in the run folder. Sets STACK_TUNNELD_SOCKET, STACK_TUNNELD_PID.
stack_start_tunneld() {
    local bin="$1" allow=()
    [ -x "$bin" ] || stack_die "$bin is missing: build first"
    [ "$STACK_APP_UID" -ne 0 ] && allow=(--allow-uid "$STACK_APP_UID")
    export TUNNELD_IFNAME="mwc$NETNS_ID"
    STACK_TUNNELD_SOCKET="$STACK_DIR/tunneld/tunneld.sock"
    STACK_TUNNELD_LOG="$STACK_DIR/tunneld.log"
    mkdir -p "$STACK_DIR/tunneld"
    chmod 0755 "$STACK_DIR/tunneld"
    netns_exec_client "$bin" --socket "$STACK_TUNNELD_SOCKET" --ifname "$TUNNELD_IFNAME" "${allow[@]}" \
        --state-dir "$STACK_DIR/tunneld-state" \
        >>"$STACK_TUNNELD_LOG" 2>&1 &
    STACK_TUNNELD_PID=$!
    netns_track_pid "$STACK_TUNNELD_PID"
    stack_record_pid "$STACK_TUNNELD_PID" merlon-tunneld
    netns_wait_socket "$STACK_TUNNELD_SOCKET" 100 2>/dev/null \
        || { cat "$STACK_TUNNELD_LOG" >&2; stack_die "merlon-tunneld did not start"; }
    export STACK_TUNNELD_SOCKET STACK_TUNNELD_PID STACK_TUNNELD_LOG
    stack_log "merlon-tunneld in $NETNS_CLIENT (pid $STACK_TUNNELD_PID) on $STACK_TUNNELD_SOCKET"
}

# True when a Secret Service answers on the current session bus.
stack_secret_service_running() {
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
    stack_as_app_user env DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
        dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
        | grep -q 'boolean true'
}

# The folders the app's session uses (settings, data, runtime), all in the run folder, so a run
# never reads or writes the user's own files. Sets STACK_APP_ENV (VAR=value words for env).
stack_app_session_env() {
    local home
    home="$(stack_private_dir session)"
    stack_private_dir session/config >/dev/null
    stack_private_dir session/data >/dev/null
    stack_private_dir session/cache >/dev/null
    stack_private_dir session/runtime >/dev/null
    STACK_APP_ENV=(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
                   XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime")
}

# Where no Secret Service runs, a private session bus and an unlocked gnome-keyring of its own,
# both as the app's user, with HOME and the XDG folders in the run folder. Exports
# DBUS_SESSION_BUS_ADDRESS for the app.
stack_start_keyring() {
    if stack_secret_service_running; then
        stack_log "using the Secret Service on the session bus"
        STACK_KEYRING="session"
        return 0
    fi
    local bus_dir out i
    bus_dir="$(stack_private_dir bus)"
    out="$(stack_as_app_user env "${STACK_APP_ENV[@]}" dbus-daemon --session --fork --nopidfile \
        --address="unix:path=$bus_dir/bus" --print-address=1 --print-pid=1)" \
        || stack_die "the private session bus did not start"
    STACK_BUS_ADDRESS="$(printf '%s\n' "$out" | sed -n 1p)"
    STACK_BUS_PID="$(printf '%s\n' "$out" | sed -n 2p)"
    stack_track_pid "$STACK_BUS_PID" dbus-daemon
    export DBUS_SESSION_BUS_ADDRESS="$STACK_BUS_ADDRESS"
    # The keyring's password is of no value: the keyring lives and dies with this run.
    "${STACK_AS_APP[@]}" env "${STACK_APP_ENV[@]}" DBUS_SESSION_BUS_ADDRESS="$STACK_BUS_ADDRESS" \
        gnome-keyring-daemon --foreground --unlock --components=secrets \
        <<<"merlon-run-keyring" >"$STACK_DIR/keyring.log" 2>&1 &
    STACK_KEYRING_PID=$!
    stack_track_pid "$STACK_KEYRING_PID" gnome-keyring-daemon
    for i in $(seq 100); do
        stack_secret_service_running && break
        kill -0 "$STACK_KEYRING_PID" 2>/dev/null || break
        sleep 0.1
    done
    stack_secret_service_running || { cat "$STACK_DIR/keyring.log" >&2; stack_die "the private keyring did not start"; }
    STACK_KEYRING="private"
    stack_log "private session bus (pid $STACK_BUS_PID) with an unlocked keyring of its own (pid $STACK_KEYRING_PID)"
}

# A virtual X display with an X11 tray, as the app's user. Sets DISPLAY and XAUTHORITY.
stack_start_display() {
    local n auth i cookie
    auth="$(stack_private_dir x11)/Xauthority"
    cookie="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
    for n in $(seq 90 160); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
        stack_as_app_user xauth -q -f "$auth" add ":$n" . "$cookie" 2>/dev/null
        "${STACK_AS_APP[@]}" Xvfb ":$n" -screen 0 "${MERLON_STACK_SCREEN:-1280x900}x24" -nolisten tcp -auth "$auth" \
            >"$STACK_DIR/xvfb.log" 2>&1 &
        STACK_XVFB_PID=$!
        for i in $(seq 100); do
            [ -e "/tmp/.X11-unix/X$n" ] && break
            kill -0 "$STACK_XVFB_PID" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$STACK_XVFB_PID" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
            stack_track_pid "$STACK_XVFB_PID" Xvfb
            break
        fi
        STACK_XVFB_PID=""   # another server took that number first: try the next one
    done
    [ -n "${STACK_XVFB_PID:-}" ] || { cat "$STACK_DIR/xvfb.log" >&2; stack_die "Xvfb did not start"; }
    export DISPLAY=":$n" XAUTHORITY="$auth"
    "${STACK_AS_APP[@]}" env DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" \
        trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
        >"$STACK_DIR/trayer.log" 2>&1 &
    STACK_TRAYER_PID=$!
    stack_track_pid "$STACK_TRAYER_PID" trayer
    stack_log "Xvfb on $DISPLAY (pid $STACK_XVFB_PID) with trayer as the tray (pid $STACK_TRAYER_PID)"
}

# stack_start_app BINARY [options...]: the app in the machine's own namespace, as the app's user.
stack_start_app() {
    local bin="$1"
    shift
    [ -x "$bin" ] || stack_die "$bin is missing: build first"
    local envs=("${STACK_APP_ENV[@]}")
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && envs+=(DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
    [ -n "${DISPLAY:-}" ] && envs+=(DISPLAY="$DISPLAY")
    [ -n "${XAUTHORITY:-}" ] && envs+=(XAUTHORITY="$XAUTHORITY")
    [ -n "${WAYLAND_DISPLAY:-}" ] && envs+=(WAYLAND_DISPLAY="$WAYLAND_DISPLAY")
    [ -n "${QT_QPA_PLATFORM:-}" ] && envs+=(QT_QPA_PLATFORM="$QT_QPA_PLATFORM")
    "${STACK_AS_APP[@]}" env "${envs[@]}" "$bin" --tunnel-socket "$STACK_TUNNELD_SOCKET" "$@" \
        >>"$STACK_DIR/app.log" 2>&1 &
    STACK_APP_PID=$!
    stack_track_pid "$STACK_APP_PID" merlon_vpn
    stack_log "app started (pid $STACK_APP_PID, log $STACK_DIR/app.log)"
}

# Writes the stack's coordinates for the CLI and tests (mode 0600: it holds the anon key and
# the admin token of this run).
stack_write_env() {
    local file="$1" anon_key="$2" tmp pids="" pid start name
    while read -r pid start name; do
        pids+="$pid:$start "
    done <"$STACK_DIR/pids"
    tmp="$(mktemp "$file.XXXXXX")"
    chmod 0600 "$tmp"
    {
        printf 'MERLON_RUN_DIR=%q\n' "$STACK_DIR"
        printf 'MERLON_RUN_BACKEND_URL=%q\n' "$STACK_BACKEND_URL"
        printf 'MERLON_RUN_ANON_KEY=%q\n' "$anon_key"
        printf 'MERLON_RUN_ADMIN_TOKEN=%q\n' "$STACK_ADMIN_TOKEN"
        printf 'MERLON_RUN_TUNNELD_SOCKET=%q\n' "$STACK_TUNNELD_SOCKET"
        printf 'MERLON_RUN_NETNS_ID=%q\n' "$NETNS_ID"
        printf 'MERLON_RUN_NETNS_CLIENT=%q\n' "$NETNS_CLIENT"
        printf 'MERLON_RUN_NETNS_SERVER=%q\n' "$NETNS_SERVER"
        printf 'MERLON_RUN_WG_ENDPOINT=%q\n' "$WG_SERVER_ENDPOINT"
        printf 'MERLON_RUN_SERVER_TUNNEL_ADDR=%q\n' "$WG_SERVER_TUNNEL_ADDR"
        printf 'MERLON_RUN_BEHIND_HOST_ADDR=%q\n' "$BEHIND_HOST_ADDR"
        printf 'MERLON_RUN_PIDS=%q\n' "${pids% }"
    } >"$tmp"
    mv "$tmp" "$file"
}

# Ends everything this run started, by PID, newest first, then the namespaces; removes the run
# folder. Safe to call more than once.
stack_down() {
    [ "$STACK_DOWN_DONE" = 1 ] && return 0
    STACK_DOWN_DONE=1
    local i
    for ((i = ${#STACK_PIDS[@]} - 1; i >= 0; i--)); do
        netns_stop_pid "${STACK_PIDS[$i]}"
    done
    STACK_PIDS=()
    netns_down 2>/dev/null
    if [ -n "${STACK_DIR:-}" ] && [ -d "$STACK_DIR" ]; then
        rm -rf "$STACK_DIR"
    fi
}
