#!/usr/bin/env bash
# Leak test of merlon-tunneld in throw-away network namespaces (leak_e2e.py):
# captures what leaves the client namespace while the tunnel comes up, runs,
# loses its WireGuard process, its helper, its server and its uplink.
# Usage: run_leak_e2e.sh PATH/TO/merlon-tunneld
# Exits 77 (skipped) when not root, namespaces are not permitted, or nft or
# tcpdump is missing.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?usage: run_leak_e2e.sh PATH/TO/merlon-tunneld}"
bin="$(realpath "$bin")"

# shellcheck source=../../testbed/netns_lib.sh
source "$here/../../testbed/netns_lib.sh"
netns_skip_unless_possible
for tool in nft tcpdump; do
    if ! command -v "$tool" >/dev/null; then
        netns_log "skipped: $tool is not installed"
        exit 77
    fi
done
if [ ! -x /usr/bin/python3 ]; then
    netns_log "skipped: needs /usr/bin/python3"
    exit 77
fi
trap netns_down EXIT

netns_up_with_peer || exit 1
# IPv6 on the client's uplink too, so IPv6 has a way to leak.
ip -n "$NETNS_CLIENT" -6 addr add fd01:1::2/64 dev veth0 nodad
ip -n "$NETNS_GATEWAY" -6 addr add fd01:1::1/64 dev vc nodad
ip -n "$NETNS_CLIENT" -6 route add default via fd01:1::1
# A resolver file of the namespace's own that the tunnel must put back.
mkdir -p "/etc/netns/$NETNS_CLIENT"
printf 'nameserver 10.201.1.1\n' >"/etc/netns/$NETNS_CLIENT/resolv.conf"

# A handshake time-out shorter than the unreachable server lasts in the test.
TUNNELD_HANDSHAKE_TIMEOUT_MS=2000 start_tunneld "$bin" || exit 1
export TUNNELD_BIN="$bin"

/usr/bin/python3 "$here/leak_e2e.py"
rc=$?
[ "$rc" -eq 0 ] || netns_dump_logs
exit "$rc"
