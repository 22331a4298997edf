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
# Then the helper's own ledger of a start and a stop: the time of each of its steps, from the
# marks it logs under QT_LOGGING_RULES=merlon.tunneld.phase.debug=true, stamped by Qt's
# logging with the monotonic clock (QT_MESSAGE_PATTERN's %{time boot}).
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
export QT_LOGGING_RULES="merlon.tunneld.phase.debug=true" QT_MESSAGE_PATTERN="%{time boot} %{message}"
start_tunneld "$bin" 2>/dev/null || exit 1
unset QT_LOGGING_RULES QT_MESSAGE_PATTERN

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

log_marks = []  # per helper round: [(seconds, message)] of the helper's log during the round

def helper_log_from(offset):
    with open(E["TUNNELD_LOG"], "rb") as f:
        f.seek(offset)
        lines = f.read().decode(errors="replace").splitlines()
    marks = []
    for line in lines:
        head, _, message = line.strip().partition(" ")
        try:
            marks.append((float(head), message))
        except ValueError:
            pass
    return marks

def helper_round(text):
    offset = os.path.getsize(E["TUNNELD_LOG"])
    try:
        return helper_round_timed(text)
    finally:
        time.sleep(0.05)  # the helper's last line may follow the event it answers
        log_marks.append(helper_log_from(offset))

def helper_round_timed(text):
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

# Steps of a start, from "stage prepare", and of a stop, from "stage disconnecting", as the
# helper logs them; "at" is the time since the first mark, "step" since the mark before (each
# column's median on its own, so the medians need not add up).
START_MARKS = [("stage prepare", "start accepted, old state checked"),
               ("endpoints resolved", "server name resolved"),
               ("wireguard-go started", "wireguard-go spawned (runs on while the next steps go)"),
               ("leak protection in force", "leak protection: nft ruleset applied and read back"),
               ("control socket ready", "wireguard-go's control socket answers"),
               ("device configured", "keys, peer and endpoint set over the socket"),
               ("addresses, routes and rules set", "addresses and routes (ip -batch), policy rules"),
               ("stage connecting", "DNS set"),
               ("stage connected", "first handshake seen")]
STOP_MARKS = [("stage disconnecting", "stop accepted"),
              ("wireguard-go ended", "wireguard-go killed and reaped (its tun device goes with it)"),
              ("interface, rules and routes gone", "policy rules, displaced routes, records"),
              ("resolver restored", "resolver file put back"),
              ("leak protection removed", "nft ruleset removed"),
              ("stage disconnected", "stop answered")]

def ledger(rounds, marks):
    print(f"    {'step':<62}| {'at (ms)':<20}| step (ms)")
    at = {key: [] for key, _ in marks}
    step = {key: [] for key, _ in marks}
    for found in rounds:
        times = {}
        for key, _ in marks:
            hit = next((t for t, m in found if m.startswith(key) and t not in times.values()), None)
            if hit is not None:
                times[key] = hit
        if marks[0][0] not in times:
            continue
        base, previous = times[marks[0][0]], times[marks[0][0]]
        for key, _ in marks[1:]:
            if key in times:
                at[key].append(times[key] - base)
                step[key].append(times[key] - previous)
                previous = times[key]
    for key, what in marks[1:]:
        if at[key]:
            print(f"    {what:<62}| {cell(at[key]):<20}| {cell(step[key])}")

def split_rounds(rounds, first, last):
    """Each round's marks from the `first` mark up to the `last` one."""
    out = []
    for found in rounds:
        start = next((i for i, (_, m) in enumerate(found) if m.startswith(first)), None)
        if start is None:
            continue
        end = next((i for i, (_, m) in enumerate(found) if i > start and m.startswith(last)), len(found) - 1)
        out.append(found[start:end + 1])
    return out

# Helper and wg-quick alternate round by round (and which goes first alternates
# too), so a busy moment of this shared machine hits both alike.
print(f"rounds per case: {ROUNDS}, helper and wg-quick interleaved; ms: median [min-max]")
for name, allowed in (("split", "10.66.0.0/24"), ("full", "0.0.0.0/0, ::/0")):
    helper_text, quick_text = cfg(allowed, "10.66.0.1"), cfg(allowed, None)
    h, q = [], []
    log_marks.clear()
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
    print(f"  the helper's start, step by step (median [min-max] of {ROUNDS} rounds; the steps after")
    print("  wireguard-go's spawn run beside its own start, which is waited for at its control socket):")
    ledger(split_rounds(log_marks, "stage prepare", "stage connected"), START_MARKS)
    print("  the helper's stop, step by step:")
    ledger(split_rounds(log_marks, "stage disconnecting", "stage disconnected"), STOP_MARKS)
PY
