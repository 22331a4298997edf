#!/usr/bin/env bash
# Connection time through the app's services without the UI (WireGuardService over the real
# helper, the host's system extension channel, identity in a real keychain and registration
# with the dev backend) beside `wg-quick up` of the same configuration in the same namespaces,
# interleaved round by round. As root. bench/run reads its "BENCH" lines.
#
#   bench/connect_bench.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR holds bin/merlon-tunneld and bin/bench_tunnel_connect (build both targets first);
# by default the first build-*/ folder that has them. ROUNDS defaults to 7.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-}"
rounds="${2:-7}"
if [ -z "$build" ]; then
    for candidate in "$root"/build-*/; do
        if [ -x "$candidate/bin/merlon-tunneld" ] && [ -x "$candidate/bin/bench_tunnel_connect" ]; then
            build="$candidate"
            break
        fi
    done
fi
if [ -z "$build" ] || [ ! -x "$build/bin/bench_tunnel_connect" ] || [ ! -x "$build/bin/merlon-tunneld" ]; then
    echo "usage: $0 [BUILD_DIR] [ROUNDS]  (build merlon-tunneld and bench_tunnel_connect first)" >&2
    exit 2
fi
command -v wg-quick >/dev/null || echo "wg-quick is not installed: no comparison" >&2
QT_QPA_PLATFORM=offscreen exec bash "$root/tests/support/with_keychain.sh" bash "$root/tests/tunnel_e2e/run.sh" \
    "$build/bin/merlon-tunneld" "$build/bin/bench_tunnel_connect" "$rounds"
