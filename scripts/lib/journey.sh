# shellcheck shell=bash
# The GUI journey of `scripts/run --headless` and of the journey test: the journey program
# (tests/journey/tst_gui_journey, the real host window with libApp.so, driven by QTest events)
# runs against the stack, one step per test function, saves a window grab after each step, and
# the run ends with one summary line.
#
# The program runs as the app's user. It checks the tunnel by asking the ping service started
# here (as root, since it enters the client namespace) for one ping of the VPN server: it writes
# a line "ping" to one FIFO and reads "ok" or "fail" from the other. The service runs only that
# fixed command.
#
# Needs the stack up (stack_start_network, stack_start_backend, stack_start_tunneld,
# stack_app_session_env, stack_start_keyring) and a display or QT_QPA_PLATFORM=offscreen.

# The steps in order: the program's test functions of the first phase, then the restart with
# the kept session (second phase, a new process).
JOURNEY_STEPS=(login_screen wrong_password sign_in consent accept vpn_screen connect_with_switch
               tray_disconnect tray_connect close_window tray_open regenerate_keys
               reconnect_with_new_key sign_out sign_in_again kept_session)
JOURNEY_TIMEOUT_S="${JOURNEY_TIMEOUT_S:-600}"

# A short note for the summary, per step.
journey_note() {
    case "$1" in
        connect_with_switch) printf 'VPN connecté, ping through the tunnel' ;;
        tray_open) printf 'same window' ;;
        reconnect_with_new_key) printf 'new key on the backend, ping' ;;
        sign_out) printf 'tunnel stopped, back to the login screen' ;;
        kept_session) printf 'new process, no login screen' ;;
    esac
}

# journey_start_ping_service: the FIFOs and the root loop behind them. Sets
# JOURNEY_PING_REQUEST, JOURNEY_PING_REPLY, JOURNEY_PING_PID.
journey_start_ping_service() {
    local dir
    dir="$(stack_private_dir journey-ping)"
    JOURNEY_PING_REQUEST="$dir/request"
    JOURNEY_PING_REPLY="$dir/reply"
    rm -f "$JOURNEY_PING_REQUEST" "$JOURNEY_PING_REPLY"
    mkfifo -m 0600 "$JOURNEY_PING_REQUEST" "$JOURNEY_PING_REPLY"
    chown "$STACK_APP_UID:$STACK_APP_GID" "$JOURNEY_PING_REQUEST" "$JOURNEY_PING_REPLY"
    (
        trap 'exit 0' TERM
        while :; do
            line=""
            read -r line <"$JOURNEY_PING_REQUEST" || true
            [ "$line" = ping ] || continue
            if netns_exec_client ping -n -c 1 -W 2 "$WG_SERVER_TUNNEL_ADDR" >/dev/null 2>&1; then
                answer=ok
            else
                answer=fail
            fi
            # The asker gives up after a while; never wait for it longer than that.
            timeout 10 bash -c 'printf "%s\n" "$1" >"$2"' _ "$answer" "$JOURNEY_PING_REPLY" || true
        done
    ) &
    JOURNEY_PING_PID=$!
    stack_track_pid "$JOURNEY_PING_PID" journey-ping
}

# journey_program BINARY PHASE LOG [VAR=value...]: runs the journey program in the background as
# the app's user (phase "" is the journey, "kept" the restart, "bench" the benchmark). Sets
# JOURNEY_PROGRAM_PID; the caller waits for it.
journey_program() {
    local bin="$1" phase="$2" log="$3"
    shift 3
    [ -x "$bin" ] || stack_die "$bin is missing: build the tst_gui_journey target first"
    journey_app_env
    local envs=("${JOURNEY_APP_ENV[@]}")
    envs+=(MERLON_TUNNELD_SOCKET="$STACK_TUNNELD_SOCKET"
           MERLON_JOURNEY_ADMIN_TOKEN="$STACK_ADMIN_TOKEN"
           MERLON_JOURNEY_PING_REQUEST="$JOURNEY_PING_REQUEST"
           MERLON_JOURNEY_PING_REPLY="$JOURNEY_PING_REPLY"
           MERLON_JOURNEY_SHOTS="${JOURNEY_DIR:-}"
           MERLON_JOURNEY_PHASE="$phase")
    "${STACK_AS_APP[@]}" env "${envs[@]}" "$@" timeout "$JOURNEY_TIMEOUT_S" "$bin" >"$log" 2>&1 &
    JOURNEY_PROGRAM_PID=$!
    stack_track_pid "$JOURNEY_PROGRAM_PID" tst_gui_journey
}

# The environment of an app process of this run (session folders, bus, display), as VAR=value
# words in JOURNEY_APP_ENV.
journey_app_env() {
    local envs=("${STACK_APP_ENV[@]}")
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && envs+=(DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
    [ -n "${DISPLAY:-}" ] && envs+=(DISPLAY="$DISPLAY")
    [ -n "${XAUTHORITY:-}" ] && envs+=(XAUTHORITY="$XAUTHORITY")
    [ -n "${WAYLAND_DISPLAY:-}" ] && envs+=(WAYLAND_DISPLAY="$WAYLAND_DISPLAY")
    [ -n "${QT_QPA_PLATFORM:-}" ] && envs+=(QT_QPA_PLATFORM="$QT_QPA_PLATFORM")
    [ -n "${QT_QUICK_BACKEND:-}" ] && envs+=(QT_QUICK_BACKEND="$QT_QUICK_BACKEND")
    # The scale and the window's size a run asks for (pictures at scale 2, at the smallest size).
    [ -n "${QT_SCALE_FACTOR:-}" ] && envs+=(QT_SCALE_FACTOR="$QT_SCALE_FACTOR")
    [ -n "${MERLON_JOURNEY_WINDOW_SIZE:-}" ] && envs+=(MERLON_JOURNEY_WINDOW_SIZE="$MERLON_JOURNEY_WINDOW_SIZE")
    JOURNEY_APP_ENV=("${envs[@]}")
}

# journey_run PROGRAM [SCREENSHOT_DIR] [VAR=value...]: both phases; prints the summary line;
# returns 0 when every step passed. Extra VAR=value words go to the program (e.g.
# MERLON_JOURNEY_SCREENS=1 for the screens the journey does not pass through).
journey_run() {
    local bin="$1"
    JOURNEY_DIR="${2:-}"
    shift $(( $# < 2 ? $# : 2 ))
    if [ -z "$JOURNEY_DIR" ]; then
        JOURNEY_DIR="$(mktemp -d /tmp/merlon-journey.XXXXXX)"
    else
        mkdir -p "$JOURNEY_DIR" || return 1
    fi
    JOURNEY_DIR="$(realpath "$JOURNEY_DIR")"
    chown "$STACK_APP_UID:$STACK_APP_GID" "$JOURNEY_DIR"
    stack_log "journey: screenshots go to $JOURNEY_DIR"
    journey_start_ping_service

    local log1="$STACK_DIR/journey.log" log2="$STACK_DIR/journey-kept.log"
    journey_program "$bin" "" "$log1" "$@"
    wait "$JOURNEY_PROGRAM_PID"
    if grep -q '^PASS   : [A-Za-z]*::sign_in_again()' "$log1"; then
        journey_program "$bin" kept "$log2" "$@"
        wait "$JOURNEY_PROGRAM_PID"
    fi

    local step summary="" item failed=0 line reason
    for step in "${JOURNEY_STEPS[@]}"; do
        line="$(grep -h -E "^(PASS|FAIL!) +: [A-Za-z]*::$step\(\)" "$log1" "$log2" 2>/dev/null | head -1)"
        if [ "$failed" = 1 ]; then
            item="$step –"
        elif [ -z "$line" ]; then
            item="$step ✗ (no result: the program ended early, see journey.log)"
            failed=1
        elif [[ "$line" == PASS* ]]; then
            reason="$(journey_note "$step")"
            item="$step ✓${reason:+ ($reason)}"
        else
            reason="${line#*()}"
            reason="${reason# }"
            item="$step ✗${reason:+ (${reason:0:160})}"
            failed=1
        fi
        summary+="${summary:+, }$item"
    done
    cat "$log1" "$log2" >"$JOURNEY_DIR/journey.log" 2>/dev/null
    # The folder is the caller's to look at, also when run through sudo.
    chown -R "$STACK_APP_UID:$STACK_APP_GID" "$JOURNEY_DIR"
    if [ "$failed" = 0 ]; then
        printf 'JOURNEY PASSED: %s; screenshots in %s\n' "$summary" "$JOURNEY_DIR"
    else
        printf 'JOURNEY FAILED: %s; screenshots and the journey log in %s\n' "$summary" "$JOURNEY_DIR"
    fi
    return "$failed"
}
