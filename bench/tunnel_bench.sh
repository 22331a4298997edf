#!/usr/bin/env bash
# Tunnel set-up and tear-down time: merlon-tunneld against wg-quick, same
# configuration, same namespaces (tests/netns/netns_lib.sh), run as root.
#
#   bench/tunnel_bench.sh [PATH/TO/merlon-tunneld] [ROUNDS]
#
# For the helper: time from sending "start" to the "connected" event (first
# handshake done), and from "stop" to "disconnected". For wg-quick: `wg-quick up`
# alone, `wg-quick up` until the first handshake (the same end point as the
# helper's), and `wg-quick down`. The DNS line is left out for wg-quick (it
# would need resolvconf and would touch resolver state). Helper and wg-quick
# rounds are interleaved in the one run. Prints, per split and full tunnel,
# medians with their range and the ratios of medians helper / wg-quick.
# wg-quick's handshake is read over the UAPI socket, not with `wg show`.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
bin="${1:-}"
rounds="${2:-10}"
if [ -z "$bin" ]; then
    for candidate in "$root"/build-*/bin/merlon-tunneld "$root"/build-*/merlon-tunneld "$root"/build/bin/merlon-tunneld; do
        [ -x "$candidate" ] && bin="$candidate" && break
    done
fi
[ -x "$bin" ] || { echo "usage: $0 PATH/TO/merlon-tunneld [ROUNDS]" >&2; exit 2; }
bin="$(realpath "$bin")"

# shellcheck source=../tests/netns/netns_lib.sh
source "$root/tests/netns/netns_lib.sh"
netns_skip_unless_possible
command -v wg-quick >/dev/null || { echo "wg-quick is not installed" >&2; exit 77; }
trap netns_down EXIT

netns_up >/dev/null 2>&1 || exit 1
start_wg_server 2>/dev/null || exit 1
netns_client_keys
wg_server_add_peer "$WG_CLIENT_PUBLIC_KEY" "10.66.0.2/32,fd66::2/128" || exit 1
start_tunneld "$bin" 2>/dev/null || exit 1

ROUNDS="$rounds" /usr/bin/python3 - "$root/tests/netns" <<'PY'
import os, socket, statistics, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from tunneld_client import TunnelClient, make_config

E = os.environ
NS, IF, ROUNDS = E["NETNS_CLIENT"], E["TUNNELD_IFNAME"], int(E["ROUNDS"])
conf_dir = os.path.join(E["NETNS_TMPDIR"], "wg-quick")
os.makedirs(conf_dir, mode=0o700, exist_ok=True)
conf_path = os.path.join(conf_dir, IF + ".conf")

def cfg(allowed, dns):
    return make_config(E["WG_CLIENT_PRIVATE_KEY"], E["WG_SERVER_PUBLIC_KEY"], E["WG_SERVER_ENDPOINT"],
                       allowed, dns=dns)

def in_ns(*args):
    r = subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)} failed: {r.stderr.strip()}")
    return r.stdout

def handshake_done():
    # Asked over wireguard-go's UAPI socket (the path is global, not per namespace): no
    # process is started while the clock runs.
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            s.connect(f"/var/run/wireguard/{IF}.sock")
            s.sendall(b"get=1\n\n")
            reply = b""
            while not reply.endswith(b"\n\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
    except OSError:
        return False
    return any(line.startswith(b"last_handshake_time_sec=") and line != b"last_handshake_time_sec=0"
               for line in reply.split(b"\n"))

c = TunnelClient(E["TUNNELD_SOCKET"])
c.request("subscribe")

def helper_round(text):
    t0 = time.perf_counter()
    c.request("start", provider="bench", server=E["WG_SERVER_ENDPOINT"], config=text)
    c.wait_stage("connected", 20)
    up = time.perf_counter() - t0
    t0 = time.perf_counter()
    c.request("stop")
    c.wait_stage("disconnected", 20)
    return up, time.perf_counter() - t0

def wg_quick_round(text):
    with open(conf_path, "w") as f:
        f.write(text)
    t0 = time.perf_counter()
    r = subprocess.run(["ip", "netns", "exec", NS, "wg-quick", "up", conf_path], capture_output=True, text=True)
    if r.returncode != 0:
        return None  # e.g. a full tunnel without nft/iptables: wg-quick cannot set its firewall marks
    up = time.perf_counter() - t0
    while not handshake_done():
        time.sleep(0.002)
        if time.perf_counter() - t0 > 20:
            sys.exit("wg-quick tunnel: no handshake in 20 s")
    up_hs = time.perf_counter() - t0
    t0 = time.perf_counter()
    in_ns("wg-quick", "down", conf_path)
    return up, up_hs, time.perf_counter() - t0

def cell(xs):
    """median [min-max] in ms"""
    ms = sorted(x * 1000 for x in xs)
    return f"{statistics.median(ms):7.1f} [{ms[0]:.1f}-{ms[-1]:.1f}]"

# Helper and wg-quick alternate round by round (and which goes first alternates
# too), so a busy moment of this shared machine hits both alike.
print(f"rounds per case: {ROUNDS}, helper and wg-quick interleaved; ms: median [min-max]")
for name, allowed in (("split", "10.66.0.0/24"), ("full", "0.0.0.0/0, ::/0")):
    helper_text, quick_text = cfg(allowed, "10.66.0.1"), cfg(allowed, None)
    h, q = [], []
    for r in range(ROUNDS):
        for side in ((0, 1) if r % 2 == 0 else (1, 0)):
            if side == 0:
                h.append(helper_round(helper_text))
            else:
                q.append(wg_quick_round(quick_text))
    print(f"{name} tunnel:")
    print(f"  helper   start->connected {cell([x[0] for x in h])}   stop->disconnected {cell([x[1] for x in h])}")
    if None in q:
        print("  wg-quick failed here (a full tunnel needs nft or iptables-restore); no comparison")
        continue
    print(f"  wg-quick up {cell([x[0] for x in q])}   up+handshake {cell([x[1] for x in q])}"
          f"   down {cell([x[2] for x in q])}")
    med = lambda xs: statistics.median(xs)
    h_up, h_down = med([x[0] for x in h]), med([x[1] for x in h])
    q_up, q_hs, q_down = med([x[0] for x in q]), med([x[1] for x in q]), med([x[2] for x in q])
    print(f"  ratio of medians helper/wg-quick: start to handshake {h_up / q_hs:.2f}, "
          f"start vs bare up {h_up / q_up:.2f}, stop {h_down / q_down:.2f}")
PY
