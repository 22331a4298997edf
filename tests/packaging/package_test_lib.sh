# Shared by the package tests (sourced, not run): their log and checks, the .deb packed from a
# build folder, and the dev backend that build was made for, in the booted root's namespace.
#
#   package_test_init NAME            log/ok/bad/check/fatal, printed as "NAME: ..."
#   package_test_pack BUILD WORK      packs BUILD's .deb into WORK/package; sets deb
#   package_test_backend_settings BUILD
#                                     backend_port and anon_key compiled into BUILD (skips,
#                                     through booted_root_skip, when it talks to another server)
#   package_test_network_up ROOT      netns_lib.sh's namespaces and WireGuard server; on exit
#                                     the booted root is stopped, the namespaces go and the
#                                     folder ROOT is removed
#   package_test_start_backend NS [ARG...]
#                                     the dev backend on 127.0.0.1:backend_port inside the
#                                     network namespace NS, for the WireGuard server of
#                                     netns_lib.sh's start_wg_server; ARGs go to the backend;
#                                     sets backend_pid
#   package_test_finish SERVICE INSIDE_CMD...
#                                     exits 1 with the failed checks and SERVICE's journal
#                                     (read with INSIDE_CMD) when a check failed

package_test_init() {
    PACKAGE_TEST_NAME="$1"
    failures=()
}
log() { echo "$PACKAGE_TEST_NAME: $*" >&2; }
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*" >&2; failures+=("$*"); }
# check WHAT CMD...: CMD must succeed.
check() { local what="$1"; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }
fatal() { echo "FAIL: $*" >&2; exit 1; }

package_test_pack() {
    local build="$1" work="$2"
    mkdir -p "$work/package"
    log "packing $build"
    (cd "$build" && cpack -G DEB -B "$work/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$work/package" >"$work/cpack.log" 2>&1) \
        || { cat "$work/cpack.log" >&2; fatal "cpack could not build the package"; }
    deb="$(ls "$work"/package/merlon-vpn_*.deb 2>/dev/null | head -1)"
    [ -f "$deb" ] || fatal "cpack made no merlon-vpn .deb"
}

package_test_backend_settings() {
    local build="$1" url
    url="$(sed -n 's/^MERLON_BACKEND_URL:[A-Z]*=//p' "$build/CMakeCache.txt" | head -1)"
    anon_key="$(sed -n 's/^MERLON_BACKEND_ANON_KEY:[A-Z]*=//p' "$build/CMakeCache.txt" | head -1)"
    [[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/?$ ]] \
        || booted_root_skip "this build talks to $url, not to a local dev backend"
    backend_port="${BASH_REMATCH[1]}"
}

package_test_network_up() {
    PACKAGE_TEST_ROOT="$1"
    trap package_test_cleanup EXIT
    trap 'exit 143' TERM
    trap 'exit 130' INT
    netns_up || fatal "cannot make the network namespaces"
    start_wg_server || fatal "cannot start the WireGuard server"
}

package_test_cleanup() {
    booted_root_down
    netns_down
    rm -rf "$PACKAGE_TEST_ROOT"
}

package_test_start_backend() {
    local ns="$1" source_dir
    shift
    source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
    mkdir -p "$NETNS_TMPDIR/backend"
    chmod 0700 "$NETNS_TMPDIR/backend"
    ip netns exec "$ns" "$(command -v python3)" "$source_dir/devbackend/merlon_devbackend.py" \
        --port "$backend_port" --anon-key "$anon_key" \
        --seed "$source_dir/devbackend/seed_users.json" --data-dir "$NETNS_TMPDIR/backend" \
        --wg-server-public-key "$WG_SERVER_PUBLIC_KEY" \
        --wg-endpoint-host "${WG_SERVER_ENDPOINT%:*}" --wg-port "$WG_SERVER_PORT" \
        --wg-uapi-socket "$WG_SERVER_UAPI_SOCKET" "$@" \
        >"$NETNS_TMPDIR/backend.out" 2>"$NETNS_TMPDIR/backend.log" &
    backend_pid=$!
    netns_track_pid "$backend_pid"
    netns_wait_for 300 grep -q '^READY port=' "$NETNS_TMPDIR/backend.out" \
        || { cat "$NETNS_TMPDIR/backend.log" >&2; fatal "the dev backend did not start"; }
}

package_test_finish() {
    local service="$1"
    shift
    [ "${#failures[@]}" -eq 0 ] && return 0
    echo "$PACKAGE_TEST_NAME: ${#failures[@]} check(s) failed:" >&2
    printf '  %s\n' "${failures[@]}" >&2
    "$@" journalctl -b -u "$service" --no-pager -n 60 >&2 2>/dev/null
    exit 1
}
