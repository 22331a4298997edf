# A Wayland desktop for tests, sourced by bash scripts: an Xvfb display on a free number with a
# compositor that has a seat running on it (sway with its X11 back-end and pixman rendering, or
# weston's X11 back-end; a headless compositor has no seat and Qt 6.4's Wayland plug-in crashes
# on the first text field there). Sway refuses to run as root: as root it runs as `nobody` in a
# runtime folder of its own, and clients reach it by the socket's full path.
#
#   wayland_start DIR [sway|weston] [SWAY_CONFIG_LINES]
#       starts both in DIR (created 0700); exports WAYLAND_DISPLAY (a full path),
#       WAYLAND_X_DISPLAY (the Xvfb behind it), SWAYSOCK (sway), WAYLAND_PIDS (compositor, Xvfb)
#   wayland_stop         ends them by PID
#   wayland_remove_runtime  only removes sway's runtime folder, for a caller that ends them itself
#   wayland_shot FILE    a picture of the compositor's whole output (sway only, with grim)
#
# WAYLAND_OUTPUT_SCALE=2 gives the output a scale of 2 (a screen twice as dense, as a HiDPI
# laptop's), on an Xvfb twice as large so that the output keeps its size in points.

wayland_start() {
    local dir="$1" kind="${2:-sway}" extra="${3:-}" fd_file i runtime user_args=()
    local scale="${WAYLAND_OUTPUT_SCALE:-1}"
    mkdir -p "$dir"
    chmod 0700 "$dir"
    runtime="$dir/runtime"
    if [ "$kind" = sway ] && [ "$(id -u)" -eq 0 ]; then
        # Somewhere `nobody` can reach, whatever the caller's folders allow.
        runtime="$(mktemp -d /tmp/merlon-wayland-runtime.XXXXXX)"
        WAYLAND_OWN_RUNTIME="$runtime"
        chown 65534:65534 "$runtime"
        user_args=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi
    mkdir -p "$runtime"
    chmod 0700 "$runtime"
    # Xvfb picks a free display number and writes it to the descriptor.
    fd_file="$dir/display"
    Xvfb -displayfd 9 -screen 0 "$((1280 * scale))x$((900 * scale))x24" -nolisten tcp 9>"$fd_file" >"$dir/xvfb.log" 2>&1 &
    WAYLAND_XVFB_PID=$!
    for i in $(seq 300); do
        [ -s "$fd_file" ] && break
        kill -0 "$WAYLAND_XVFB_PID" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$fd_file" ] || { cat "$dir/xvfb.log" >&2; echo "wayland_start: Xvfb did not start" >&2; return 1; }
    WAYLAND_X_DISPLAY=":$(tr -d '\n' <"$fd_file")"
    export WAYLAND_X_DISPLAY

    if [ "$kind" = sway ]; then
        {
            echo "default_border none"
            echo "focus_on_window_activation focus"
            echo "output * scale $scale"
            [ "$scale" = 1 ] || echo "output * resolution $((1024 * scale))x$((768 * scale))"
            printf '%s\n' "$extra"
        } >"$runtime/sway.config"
        chmod 0644 "$runtime/sway.config"
        env -u WAYLAND_DISPLAY DISPLAY="$WAYLAND_X_DISPLAY" XDG_RUNTIME_DIR="$runtime" \
            WLR_BACKENDS=x11 WLR_RENDERER=pixman WLR_X11_OUTPUTS=1 \
            "${user_args[@]}" sway -c "$runtime/sway.config" >"$dir/compositor.log" 2>&1 &
    else
        env -u WAYLAND_DISPLAY DISPLAY="$WAYLAND_X_DISPLAY" XDG_RUNTIME_DIR="$runtime" \
            weston --backend=x11-backend.so --use-pixman --socket=wayland-test --width=$((1024 * scale)) --height=$((820 * scale)) --scale="$scale" \
            --idle-time=0 >"$dir/compositor.log" 2>&1 &
    fi
    WAYLAND_COMPOSITOR_PID=$!
    WAYLAND_PIDS="$WAYLAND_COMPOSITOR_PID $WAYLAND_XVFB_PID"
    local socket=""
    for i in $(seq 300); do
        socket="$(find "$runtime" -maxdepth 1 -type s -name 'wayland-*' | head -n 1)"
        [ -n "$socket" ] && break
        kill -0 "$WAYLAND_COMPOSITOR_PID" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$socket" ] || { cat "$dir/compositor.log" >&2; echo "wayland_start: $kind did not start" >&2; return 1; }
    export WAYLAND_DISPLAY="$socket"
    if [ "$kind" = sway ]; then
        for i in $(seq 300); do
            SWAYSOCK="$(find "$runtime" -maxdepth 1 -type s -name 'sway-ipc.*' | head -n 1)"
            [ -n "$SWAYSOCK" ] && break
            sleep 0.1
        done
        export SWAYSOCK
    fi
    WAYLAND_KIND="$kind"
}

wayland_stop() {
    local pid i
    for pid in ${WAYLAND_PIDS:-}; do
        kill -TERM "$pid" 2>/dev/null || continue
        for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    WAYLAND_PIDS=""
    wayland_remove_runtime
}

# Removes the runtime folder wayland_start made outside DIR, for a caller that ends the
# compositor and Xvfb itself (by the PIDs in WAYLAND_PIDS).
wayland_remove_runtime() {
    if [ -n "${WAYLAND_OWN_RUNTIME:-}" ]; then
        rm -rf "$WAYLAND_OWN_RUNTIME"
        WAYLAND_OWN_RUNTIME=""
    fi
}

wayland_shot() {
    if [ "${WAYLAND_KIND:-}" = sway ]; then
        grim "$1"
    else
        return 1
    fi
}
