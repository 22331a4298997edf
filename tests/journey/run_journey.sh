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
#   --screens   also the screens the journey does not pass through (login field errors, the
#               waiting screen, a connection error), for people to look at
#   --shots DIR the screenshots' folder; default $MERLON_JOURNEY_SHOTS, else
#               $MERLON_SCREENSHOT_DIR/journey, else a temporary folder that is removed
#   --bench ROUNDS IDLE_S
#               after the journey: a third process with the kept session times ROUNDS
#               connections (click to "VPN connecté") and stays IDLE_S seconds idle with the
#               tunnel up; then the app's start to first frame with the kept session. Prints
#               "BENCH key=value" lines.
# Exits 77 (skipped) when not root, when namespaces are not permitted, or when the app's port
# is taken.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath "${1:?usage: run_journey.sh BUILD_DIR [options]}")"
shift
xvfb=0
screens=0
bench_rounds=0
bench_idle=0
shots="${MERLON_JOURNEY_SHOTS:-}"
[ -z "$shots" ] && [ -n "${MERLON_SCREENSHOT_DIR:-}" ] && shots="$MERLON_SCREENSHOT_DIR/journey"
while [ $# -gt 0 ]; do
    case "$1" in
        --xvfb) xvfb=1 ;;
        --screens) screens=1 ;;
        --shots) shots="${2:?--shots needs a folder}"; shift ;;
        --bench) bench_rounds="${2:?--bench needs ROUNDS IDLE_S}"; bench_idle="${3:?--bench needs ROUNDS IDLE_S}"; shift 2 ;;
        *) echo "run_journey: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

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

# The benchmark phase: timed connections and idle time in the journey program, the helper's
# memory meanwhile, then the real app's start to first frame with the kept session.
journey_bench() {
    local build="$1" rounds="$2" idle="$3" log="$STACK_DIR/journey-bench.log" pid i kb child
    journey_program "$build/bin/tst_gui_journey" bench "$log" \
        MERLON_JOURNEY_BENCH_ROUNDS="$rounds" MERLON_JOURNEY_BENCH_IDLE_S="$idle"
    pid="$JOURNEY_PROGRAM_PID"
    for i in $(seq 1200); do
        grep -q '^BENCH connect_median_ms=' "$log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.25
    done
    if grep -q '^BENCH connect_median_ms=' "$log"; then
        sleep 3
        # The helper and what it runs (wireguard-go) while the app idles with the tunnel up:
        # every process below the namespace wrapper, by name.
        local todo=("$STACK_TUNNELD_PID") next name
        while [ "${#todo[@]}" -gt 0 ]; do
            next=()
            for child in "${todo[@]}"; do
                name="$(cat "/proc/$child/comm" 2>/dev/null)"
                kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$child/status" 2>/dev/null)"
                case "$name" in ip|bash) ;; *) echo "BENCH helper_process=$name rss_kb=${kb:-?}" ;; esac
                [ "$name" = merlon-tunneld ] && echo "BENCH helper_rss_kb=${kb:-?}"
                next+=($(cat /proc/"$child"/task/*/children 2>/dev/null))
            done
            todo=("${next[@]}")
        done
    fi
    wait "$pid"
    local rc=$?
    grep '^BENCH ' "$log"
    if [ "$rc" -ne 0 ]; then
        cat "$log" >&2
        return 1
    fi
    # The real app with the kept session: process start to first frame with content.
    journey_app_env
    for i in $(seq "$rounds"); do
        "${STACK_AS_APP[@]}" env "${JOURNEY_APP_ENV[@]}" timeout 60 "$build/bin/merlon_vpn" \
            --tunnel-socket "$STACK_TUNNELD_SOCKET" --bench-first-frame 2>/dev/null \
            | sed -n 's/^.*first_frame_ms=\([0-9.]*\).*rss_kb=\([0-9]*\).*$/BENCH first_frame_ms=\1 first_frame_rss_kb=\2/p'
    done
}

STACK_APP_USER="$(id -un)"
stack_init
finish() {
    stack_down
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
if [ "$xvfb" = 1 ]; then
    stack_start_display
    export QT_QPA_PLATFORM=xcb
else
    export QT_QPA_PLATFORM=offscreen
fi

extra=()
[ "$screens" = 1 ] && extra+=(MERLON_JOURNEY_SCREENS=1)
journey_run "$build/bin/tst_gui_journey" "$shots" "${extra[@]}"
status=$?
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
