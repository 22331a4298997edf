#!/usr/bin/env bash
# The GUI journey test: brings up the local stack (dev backend on the port the app is built
# for, with the WireGuard server's UAPI socket; namespaces; WireGuard server; merlon-tunneld in
# the client namespace), a private session bus with an unlocked keyring of its own, then runs
# the journey program offscreen in two processes (the journey, then the restart with the kept
# session) and tears everything down.
#
#   run_journey.sh BUILD_DIR [--xvfb] [--screens] [--shots DIR] [--bench ROUNDS IDLE_S]
#
#   --xvfb      under Xvfb with an X11 tray (xcb, OpenGL) instead of offscreen
#   --wayland [weston|sway]
#               on Wayland instead: a compositor with a seat on Xvfb (default weston), Qt's
#               Wayland plug-in; the screenshots are the window as the compositor gets it
#   --screens   also the screens the journey does not pass through (login field errors, the
#               waiting screen, a connection error), for people to look at
#   --shots DIR the screenshots' folder; default $MERLON_JOURNEY_SHOTS, else
#               $MERLON_SCREENSHOT_DIR/journey, else a temporary folder that is removed
#   --faults    instead of the journey, the faults phase: on a fresh stack the program signs in
#               and connects while this runner has stopped the dev backend, then the tunnel
#               helper, then cut the way to the WireGuard server (each restored after); its
#               screenshots go to $MERLON_SCREENSHOT_DIR/faults by default
#   --bench ROUNDS IDLE_S
#               after the journey: a third process with the kept session times ROUNDS
#               connections and disconnections, each beside `wg-quick up`/`down` in the client
#               namespace, and stays IDLE_S seconds idle with the tunnel up; the helper's memory
#               is read meanwhile. Prints "BENCH key=value" lines (bench/run sums them up).
# Exits 77 (skipped) when not root, when namespaces are not permitted, or when the app's port
# is taken.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath "${1:?usage: run_journey.sh BUILD_DIR [options]}")"
shift
xvfb=0
wayland=""
screens=0
bench_rounds=0
bench_idle=0
faults=0
shots="${MERLON_JOURNEY_SHOTS:-}"
while [ $# -gt 0 ]; do
    case "$1" in
        --xvfb) xvfb=1 ;;
        --wayland)
            wayland=weston
            case "${2:-}" in weston|sway) wayland="$2"; shift ;; esac ;;
        --screens) screens=1 ;;
        --faults) faults=1 ;;
        --shots) shots="${2:?--shots needs a folder}"; shift ;;
        --bench) bench_rounds="${2:?--bench needs ROUNDS IDLE_S}"; bench_idle="${3:?--bench needs ROUNDS IDLE_S}"; shift 2 ;;
        *) echo "run_journey: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$shots" ] && [ -n "${MERLON_SCREENSHOT_DIR:-}" ]; then
    if [ "$faults" = 1 ]; then shots="$MERLON_SCREENSHOT_DIR/faults"; else shots="$MERLON_SCREENSHOT_DIR/journey"; fi
fi

[ "$(id -u)" -eq 0 ] || { echo "gui_journey: skipped: needs root for the network namespaces"; exit 77; }
for tool in dbus-daemon gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "gui_journey: skipped: $tool is not installed"; exit 77; }
done
[ -x "$build/bin/tst_gui_journey" ] || { echo "gui_journey: $build/bin/tst_gui_journey is missing" >&2; exit 1; }
[ -x "$build/bin/merlon-tunneld" ] || { echo "gui_journey: $build/bin/merlon-tunneld is missing" >&2; exit 1; }
url="$(sed -n 's/^MERLON_BACKEND_URL:[A-Z]*=//p' "$build/CMakeCache.txt")"
anon_key="$(sed -n 's/^MERLON_BACKEND_ANON_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")"
if ! [[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/?$ ]]; then
    echo "gui_journey: skipped: the app is built for $url, not for a local dev backend"
    exit 77
fi
port="${BASH_REMATCH[1]}"
if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
    echo "gui_journey: skipped: port $port on 127.0.0.1 is in use"
    exit 77
fi

if [ "$xvfb" = 1 ]; then
    for tool in Xvfb trayer xauth; do
        command -v "$tool" >/dev/null || { echo "gui_journey: skipped: $tool is not installed"; exit 77; }
    done
fi
if [ -n "$wayland" ]; then
    for tool in Xvfb "$wayland"; do
        command -v "$tool" >/dev/null || { echo "gui_journey: skipped: $tool is not installed"; exit 77; }
    done
    ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 \
        || { echo "gui_journey: skipped: qt6-wayland is not installed"; exit 77; }
fi
keep_shots=1
if [ -z "$shots" ]; then
    shots="$(mktemp -d /tmp/merlon-journey-shots.XXXXXX)"
    keep_shots=0
else
    rm -rf "$shots"   # this run's pictures only
fi

# shellcheck source=../../scripts/lib/stack.sh
source "$root/scripts/lib/stack.sh"
# shellcheck source=../../scripts/lib/journey.sh
source "$root/scripts/lib/journey.sh"

# The benchmark phase: timed connections and disconnections beside wg-quick in the journey
# program, then the helper's memory (and that of what it runs) with the tunnel up.
journey_bench() {
    local build="$1" rounds="$2" idle="$3" log="$STACK_DIR/journey-bench.log" pid i kb pss child
    journey_program "$build/bin/tst_gui_journey" bench "$log" \
        MERLON_JOURNEY_BENCH_ROUNDS="$rounds" MERLON_JOURNEY_BENCH_IDLE_S="$idle" \
        MERLON_JOURNEY_NETNS="$NETNS_CLIENT" MERLON_JOURNEY_WGQUICK_IFNAME="mwq$NETNS_ID"
    pid="$JOURNEY_PROGRAM_PID"
    for i in $(seq 2400); do
        grep -q '^BENCH connected_for_memory=' "$log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.25
    done
    if grep -q '^BENCH connected_for_memory=' "$log"; then
        sleep 1
        # The helper and what it runs (wireguard-go) while the app idles with the tunnel up:
        # every process below the namespace wrapper, by name.
        local todo=("$STACK_TUNNELD_PID") next name
        while [ "${#todo[@]}" -gt 0 ]; do
            next=()
            for child in "${todo[@]}"; do
                name="$(cat "/proc/$child/comm" 2>/dev/null)"
                kb="$(awk '/^Rss:/ {print $2}' "/proc/$child/smaps_rollup" 2>/dev/null)"
                pss="$(awk '/^Pss:/ {print $2}' "/proc/$child/smaps_rollup" 2>/dev/null)"
                case "$name" in ip|bash) ;; *) echo "BENCH helper_process=$name rss_kb=${kb:-?} pss_kb=${pss:-?}" ;; esac
                [ "$name" = merlon-tunneld ] && echo "BENCH helper_rss_kb=${kb:-?} helper_pss_kb=${pss:-?}"
                next+=($(cat /proc/"$child"/task/*/children 2>/dev/null))
            done
            todo=("${next[@]}")
        done
    fi
    wait "$pid"
    local rc=$?
    grep '^BENCH ' "$log"
    # The helper's own share of each timed connect (start accepted -> first handshake), from its
    # log: the timed rounds are the connects before the last one (the one for the memory).
    grep -o 'connected [0-9.]* ms after the start was accepted' "$STACK_TUNNELD_LOG" | awk '{print $2}' \
        | head -n -1 | tail -n "$rounds" | sed 's/^/BENCH helper_start_ms=/'
    if [ "$rc" -ne 0 ]; then
        cat "$log" >&2
        return 1
    fi
}

# The helper's own PID: the recorded PID is the shell that entered the client namespace for it
# (itself, or its parent).
journey_helper_pid() {
    local pid
    for pid in "$STACK_TUNNELD_PID" $(cat /proc/"$STACK_TUNNELD_PID"/task/*/children 2>/dev/null); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = merlon-tunneld ]; then
            printf '%s' "$pid"
            return 0
        fi
    done
}

# The faults phase: the journey program asks, over a FIFO pair, for a part of the stack to be
# stopped or restarted, and this shell does it (so that the restarted processes are its own and
# end with stack_down). Only the fixed requests below are understood.
journey_faults() {
    local build="$1" port="$2" anon_key="$3" log="$STACK_DIR/journey-faults.log" dir request reply
    local pid fd line answer rc step result helper
    dir="$(stack_private_dir journey-faults)"
    request="$dir/request"
    reply="$dir/reply"
    mkfifo -m 0600 "$request" "$reply"
    chown "$STACK_APP_UID:$STACK_APP_GID" "$request" "$reply"
    JOURNEY_DIR="$shots"
    mkdir -p "$JOURNEY_DIR"
    chown "$STACK_APP_UID:$STACK_APP_GID" "$JOURNEY_DIR"
    journey_start_ping_service
    journey_program "$build/bin/tst_gui_journey" faults "$log" \
        MERLON_JOURNEY_FAULT_REQUEST="$request" MERLON_JOURNEY_FAULT_REPLY="$reply"
    pid="$JOURNEY_PROGRAM_PID"
    exec {fd}<>"$request"   # read-write: never blocks on open, never sees an end of file
    while kill -0 "$pid" 2>/dev/null; do
        line=""
        read -r -t 1 -u "$fd" line || continue
        answer=fail
        case "$line" in
            backend-stop) netns_stop_pid "$STACK_BACKEND_PID" && answer=ok ;;
            backend-start) stack_start_backend "$port" "$anon_key" && answer=ok ;;
            helper-stop)
                helper="$(journey_helper_pid)"
                if [ -n "$helper" ]; then
                    kill -TERM "$helper" 2>/dev/null
                    for _ in $(seq 50); do kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
                    kill -0 "$helper" 2>/dev/null || answer=ok
                fi
                netns_stop_pid "$STACK_TUNNELD_PID" ;;
            helper-start)
                # The stopped helper may have left its socket file: the new one makes its own.
                rm -f "$STACK_TUNNELD_SOCKET"
                stack_start_tunneld "$build/bin/merlon-tunneld" && answer=ok ;;
            server-unreachable)
                ip netns exec "$NETNS_GATEWAY" sysctl -q -w net.ipv4.ip_forward=0 && answer=ok ;;
            server-reachable)
                ip netns exec "$NETNS_GATEWAY" sysctl -q -w net.ipv4.ip_forward=1 && answer=ok ;;
        esac
        stack_log "faults: $line: $answer"
        timeout 10 bash -c 'printf "%s\n" "$1" >"$2"' _ "$answer" "$reply" || true
    done
    exec {fd}<&-
    wait "$pid"
    rc=$?
    cp "$log" "$JOURNEY_DIR/journey.log"
    chown -R "$STACK_APP_UID:$STACK_APP_GID" "$JOURNEY_DIR"
    result=""
    for step in fault_sign_in fault_backend_stopped fault_helper_stopped fault_server_unreachable fault_recovered; do
        line="$(grep -m1 -E "^(PASS|FAIL!) +: [A-Za-z]*::$step\(\)" "$log")"
        case "$line" in PASS*) step="$step ✓" ;; FAIL*) step="$step ✗" ;; *) step="$step –" ;; esac
        result+="${result:+, }$step"
    done
    if [ "$rc" -eq 0 ]; then
        printf 'FAULTS PASSED: %s; screenshots in %s\n' "$result" "$JOURNEY_DIR"
    else
        printf 'FAULTS FAILED: %s; screenshots and the log in %s\n' "$result" "$JOURNEY_DIR"
    fi
    return "$rc"
}

STACK_APP_USER="$(id -un)"
stack_init
finish() {
    stack_down
    # The stack ended the compositor; the runtime folder it had is outside the stack's own.
    if declare -F wayland_remove_runtime >/dev/null; then wayland_remove_runtime; fi
    [ "$keep_shots" = 1 ] || rm -rf "$shots"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stack_clean_stale
stack_start_network
stack_start_backend "$port" "$anon_key"
stack_start_tunneld "$build/bin/merlon-tunneld"
stack_app_session_env
# Never the caller's own keyring: a bus and keyring of this run only.
unset DBUS_SESSION_BUS_ADDRESS
stack_start_keyring
if [ -n "$wayland" ]; then
    # shellcheck source=wayland_session.sh
    source "$here/wayland_session.sh"
    wayland_start "$(stack_private_dir wayland)" "$wayland" || exit 1
    for pid in $WAYLAND_PIDS; do stack_track_pid "$pid" "$wayland"; done
    unset DISPLAY XAUTHORITY
    export QT_QPA_PLATFORM=wayland
    stack_log "$wayland on Xvfb $WAYLAND_X_DISPLAY, clients at $WAYLAND_DISPLAY"
elif [ "$xvfb" = 1 ]; then
    stack_start_display
    export QT_QPA_PLATFORM=xcb
else
    export QT_QPA_PLATFORM=offscreen
fi

extra=()
[ "$screens" = 1 ] && extra+=(MERLON_JOURNEY_SCREENS=1)
if [ "$faults" = 1 ]; then
    journey_faults "$build" "$port" "$anon_key"
    status=$?
else
    journey_run "$build/bin/tst_gui_journey" "$shots" "${extra[@]}"
    status=$?
fi
if [ "$status" -eq 0 ] && [ "$bench_rounds" -gt 0 ]; then
    journey_bench "$build" "$bench_rounds" "$bench_idle" || status=1
fi
if [ "$status" -ne 0 ]; then
    echo "---- journey log" >&2
    cat "$shots/journey.log" >&2
    echo "---- tunnel helper log" >&2
    cat "$STACK_TUNNELD_LOG" >&2
    echo "---- dev backend log" >&2
    tail -n 40 "$STACK_DIR/backend.log" >&2
fi
exit "$status"
