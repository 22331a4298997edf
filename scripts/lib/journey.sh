# shellcheck shell=bash
# The GUI journey of `scripts/run --headless`: the app under Xvfb, one function per step, a
# screenshot after each step and one summary line at the end.
#
# A step is a function journey_step_<name> that returns 0 when the step succeeded; it may set
# JOURNEY_NOTE to a short text for the summary. To add a step, write its function and put its
# name in JOURNEY_STEPS at the right place. The run stops at the first failing step; later
# steps are reported as not reached.
#
# Helpers for steps: journey_shot NAME (screenshot into the folder), journey_in_client CMD...
# (a command inside the client namespace), and the stack's variables (STACK_BACKEND_URL,
# STACK_TUNNELD_SOCKET, WG_SERVER_TUNNEL_ADDR, NETNS_CLIENT, STACK_APP_PID, DISPLAY).

JOURNEY_STEPS=(app_window first_screen)
JOURNEY_WINDOW_TITLE="Merlon-vpn"
JOURNEY_TIMEOUT_S="${JOURNEY_TIMEOUT_S:-30}"

# journey_shot NAME: waits until the screen is steady, saves it as NN-NAME.png and fails when
# the app's window shows nothing but one colour.
journey_shot() {
    local file rc
    file="$JOURNEY_DIR/$(printf '%02d' "$JOURNEY_INDEX")-$1.png"
    "$(stack_python)" "$STACK_LIB_DIR/x11_screenshot.py" --settle 10 --drawn "$JOURNEY_WINDOW_TITLE" "$file"
    rc=$?
    [ -f "$file" ] && JOURNEY_SHOTS+=("$file")
    return "$rc"
}

journey_in_client() { netns_exec_client "$@"; }

# The app is running and its main window is mapped.
journey_step_app_window() {
    stack_start_app "$JOURNEY_APP_BIN"
    "$(stack_python)" "$STACK_LIB_DIR/x11_screenshot.py" --wait-window "$JOURNEY_WINDOW_TITLE" \
        --timeout "$JOURNEY_TIMEOUT_S" || { JOURNEY_NOTE="no window"; return 1; }
    kill -0 "$STACK_APP_PID" 2>/dev/null || { JOURNEY_NOTE="the app ended"; return 1; }
}

# The first screen is drawn (without a kept session: the login screen).
journey_step_first_screen() {
    journey_shot first-screen || { JOURNEY_NOTE="nothing drawn, see app.log"; return 1; }
}

# journey_run APP_BINARY [SCREENSHOT_DIR]: runs every step; prints the summary line; returns 0
# when all steps passed.
journey_run() {
    JOURNEY_APP_BIN="$1"
    JOURNEY_DIR="${2:-}"
    if [ -z "$JOURNEY_DIR" ]; then
        JOURNEY_DIR="$(mktemp -d /tmp/merlon-journey.XXXXXX)"
    else
        mkdir -p "$JOURNEY_DIR" || return 1
    fi
    JOURNEY_DIR="$(realpath "$JOURNEY_DIR")"
    JOURNEY_SHOTS=()
    stack_log "journey: screenshots go to $JOURNEY_DIR"
    local step summary="" item shots failed=0
    JOURNEY_INDEX=0
    for step in "${JOURNEY_STEPS[@]}"; do
        JOURNEY_INDEX=$((JOURNEY_INDEX + 1))
        if [ "$failed" = 1 ]; then
            item="$step –"
        else
            JOURNEY_NOTE=""
            shots=${#JOURNEY_SHOTS[@]}
            if "journey_step_$step"; then
                item="$step ✓${JOURNEY_NOTE:+ ($JOURNEY_NOTE)}"
            else
                item="$step ✗${JOURNEY_NOTE:+ ($JOURNEY_NOTE)}"
                failed=1
                # The screen as the step left it, when the step saved none.
                [ "${#JOURNEY_SHOTS[@]}" = "$shots" ] && journey_shot "failed-$step" 2>/dev/null
            fi
        fi
        summary+="${summary:+, }$item"
    done
    cp "$STACK_DIR/app.log" "$JOURNEY_DIR/app.log" 2>/dev/null
    # The folder is the caller's to look at, also when run through sudo.
    chown -R "$STACK_APP_UID:$STACK_APP_GID" "$JOURNEY_DIR"
    if [ "$failed" = 0 ]; then
        printf 'JOURNEY PASSED: %s; screenshots in %s\n' "$summary" "$JOURNEY_DIR"
    else
        printf 'JOURNEY FAILED: %s; screenshots and app log in %s\n' "$summary" "$JOURNEY_DIR"
    fi
    return "$failed"
}
