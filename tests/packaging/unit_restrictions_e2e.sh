#!/usr/bin/env bash
# The helper still works inside the limits its systemd unit sets, as far as they can be
# reproduced without systemd as PID 1: only CAP_NET_ADMIN in the bounding set, no new
# privileges, umask 077 and a group of its own instead of root's. In throw-away network
# namespaces (testbed/netns_lib.sh) it brings up a full tunnel with its nftables table,
# passes traffic through it and takes it down again.
#   unit_restrictions_e2e.sh PATH/TO/merlon-tunneld UNIT_FILE
# Exits 77 (skipped) when not root, namespaces are not permitted or setpriv is missing.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$(realpath "${1:?usage: unit_restrictions_e2e.sh PATH/TO/merlon-tunneld UNIT_FILE}")"
unit="${2:?usage: unit_restrictions_e2e.sh PATH/TO/merlon-tunneld UNIT_FILE}"

# shellcheck source=../../testbed/netns_lib.sh
source "$here/../../testbed/netns_lib.sh"
netns_skip_unless_possible
command -v setpriv >/dev/null || { netns_log "skipped: setpriv is missing"; exit 77; }
[ -x /usr/bin/python3 ] || { netns_log "skipped: needs /usr/bin/python3"; exit 77; }

# The capabilities the unit leaves, read from the unit itself so the two cannot drift apart.
caps="$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ \+/,+/g')"
[ -n "$caps" ] || { echo "FAIL: the unit sets no CapabilityBoundingSet" >&2; exit 1; }
grep -q '^NoNewPrivileges=yes' "$unit" || { echo "FAIL: the unit lacks NoNewPrivileges=yes" >&2; exit 1; }
gid="$(getent group nogroup | cut -d: -f3)"
[ -n "$gid" ] || { netns_log "skipped: no group nogroup to stand for the unit's group"; exit 77; }

trap netns_down EXIT
netns_up || exit 1
start_wg_server || exit 1
netns_client_keys
wg_server_add_peer "$WG_CLIENT_PUBLIC_KEY" "10.66.0.2/32,fd66::2/128" || exit 1

wrapper="$NETNS_TMPDIR/restricted-tunneld"
cat >"$wrapper" <<WRAP
#!/bin/bash
umask 077
exec setpriv --bounding-set=-all,+$caps --inh-caps=-all --no-new-privs --regid=$gid --clear-groups -- "$bin" "\$@"
WRAP
chmod 755 "$wrapper"
start_tunneld "$wrapper" || exit 1

NETNS_CLIENT_LIB="$here/../../testbed" /usr/bin/python3 - <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, os.environ["NETNS_CLIENT_LIB"])
from tunneld_client import TunnelClient, make_config

env = os.environ
ns = env["NETNS_CLIENT"]

def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        sys.exit(1)

def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)

# The helper's own capabilities: CAP_NET_ADMIN (bit 12) and nothing else, no new privileges.
status = open(f"/proc/{env['TUNNELD_PID']}/status").read()
fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
check(int(fields["CapEff"].strip(), 16) == 1 << 12, "the helper runs with CAP_NET_ADMIN alone")
check(fields["NoNewPrivs"].strip() == "1", "the helper runs with no new privileges")

client = TunnelClient(env["TUNNELD_SOCKET"])
client.request("hello", version=1)
client.request("subscribe")
client.request("initialize", interface=env["TUNNELD_IFNAME"], vpn_name="Merlon-vpn", app_group="g")
config = make_config(env["WG_CLIENT_PRIVATE_KEY"], env["WG_SERVER_PUBLIC_KEY"], env["WG_SERVER_ENDPOINT"],
                     "0.0.0.0/0, ::/0", dns="")
client.request("start", config=config, provider="p", server=env["WG_SERVER_ENDPOINT"])
client.wait_stage("connected", 30.0)
check(True, "a full tunnel comes up")
check(run("ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "2", env["WG_SERVER_TUNNEL_ADDR"]).returncode == 0,
      "traffic passes through the tunnel")
tables = run("ip", "netns", "exec", ns, "nft", "list", "tables").stdout
check("merlon" in tables, "the leak protection table is in place")
client.request("stop")
client.wait_stage("disconnected", 30.0)
# The device goes right after the stop is told, in the background.
deadline = time.monotonic() + 10
while run("ip", "netns", "exec", ns, "ip", "link", "show", env["TUNNELD_IFNAME"]).returncode == 0 \
        and time.monotonic() < deadline:
    time.sleep(0.1)
check(run("ip", "netns", "exec", ns, "ip", "link", "show", env["TUNNELD_IFNAME"]).returncode != 0,
      "the interface is gone after the stop")
PY
rc=$?
if [ "$rc" -ne 0 ]; then
    echo "---- $TUNNELD_LOG" >&2
    cat "$TUNNELD_LOG" >&2
fi
exit "$rc"
