#!/usr/bin/env bash
# Tunnel set-up and tear-down time: merlon-tunneld against wg-quick and against the floor,
# same configuration, same namespaces (testbed/netns_lib.sh), run as root.
#
#   bench/tunnel_bench.sh [PATH/TO/merlon-tunneld] [ROUNDS]
#
# For the helper: time from sending "start" to the "connected" event (first
# handshake done), and from "stop" to "disconnected"; its PSS a second after "connected" (as
# it stays while the tunnel is up) and at "connected". For
# wg-quick: `wg-quick up` alone, `wg-quick up` until the first handshake (the same end point as
# the helper's), and `wg-quick down`. The DNS line is left out for wg-quick (it
# would need resolvconf and would touch resolver state). The floor: wireguard-go exec'd
# straight into the client namespace until its control socket answers, then the keys, the peer
# and the link set up over the socket and one netlink request, until the first handshake: what
# no tool can go below on this machine. Floor, helper and wg-quick rounds are interleaved in the
# one run (their order turns round by round). Prints, per split and full tunnel, medians with
# their range, the ratios of medians, one `BENCH` line per round for bench/run, and the
# helper's own ledger. Handshakes are read over the UAPI socket, not with `wg show`.
# Run it under `taskset -c 0,1` for a two-core machine's figures.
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

# shellcheck source=../testbed/netns_lib.sh
source "$root/testbed/netns_lib.sh"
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

ROUNDS="$rounds" /usr/bin/python3 - "$root/testbed" <<'PY'
import ctypes, os, socket, statistics, struct, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from tunneld_client import TunnelClient, make_config

E = os.environ
NS, IF, ROUNDS = E["NETNS_CLIENT"], E["TUNNELD_IFNAME"], int(E["ROUNDS"])
HELPER_PID = int(E["TUNNELD_PID"])
UAPI = f"/var/run/wireguard/{IF}.sock"
conf_dir = os.path.join(E["NETNS_TMPDIR"], "wg-quick")
os.makedirs(conf_dir, mode=0o700, exist_ok=True)
conf_path = os.path.join(conf_dir, IF + ".conf")
CPUS = sorted(os.sched_getaffinity(0))
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000

def cfg(allowed, dns):
    return make_config(E["WG_CLIENT_PRIVATE_KEY"], E["WG_SERVER_PUBLIC_KEY"], E["WG_SERVER_ENDPOINT"],
                       allowed, dns=dns)

def in_ns(*args):
    r = subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)} failed: {r.stderr.strip()}")
    return r.stdout

def enter_client_ns():
    fd = os.open(f"/run/netns/{NS}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)

def netlink_in_client_ns():
    """A netlink socket of the client namespace, made by this thread visiting it."""
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        enter_client_ns()
        s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)  # NETLINK_ROUTE
        s.bind((0, 0))
    finally:
        libc.setns(home, CLONE_NEWNET)
        os.close(home)
    return s

NL = netlink_in_client_ns()

def link_up(name):
    """RTM_NEWLINK by name with IFF_UP: what `ip link set up` sends, without its exec."""
    ifname = name.encode() + b"\0"
    attr = struct.pack("=HH", 4 + len(ifname), 3) + ifname  # IFLA_IFNAME
    attr += b"\0" * (-len(attr) % 4)
    body = struct.pack("=BxHiII", socket.AF_UNSPEC, 0, 0, 1, 1) + attr  # IFF_UP in flags and change
    NL.send(struct.pack("=IHHII", 16 + len(body), 16, 0x5, 1, 0) + body)  # REQUEST|ACK
    reply = NL.recv(4096)
    err = struct.unpack_from("=i", reply, 16)[0]
    if err != 0:
        sys.exit(f"link up of {name}: errno {-err}")

def uapi(request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        s.connect(UAPI)
        s.sendall(request)
        reply = b""
        while not reply.endswith(b"\n\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply

def handshake_done():
    # Asked over wireguard-go's UAPI socket (the path is global, not per namespace): no
    # process is started while the clock runs.
    try:
        reply = uapi(b"get=1\n\n")
    except OSError:
        return False
    return any(line.startswith(b"last_handshake_time_sec=") and line != b"last_handshake_time_sec=0"
               for line in reply.split(b"\n"))

def socket_answers():
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(UAPI)
        return True
    except OSError:
        return False

def link_exists():
    return subprocess.run(["ip", "-n", NS, "link", "show", "dev", IF], capture_output=True).returncode == 0

def wait_until(predicate, what, limit=20):
    t0 = time.perf_counter()
    while not predicate():
        if time.perf_counter() - t0 > limit:
            sys.exit(f"{what}: not within {limit} s")
        time.sleep(0.0002)

def hexkey(b64):
    import base64
    return base64.b64decode(b64).hex().encode()

FLOOR_SET = (b"set=1\nprivate_key=" + hexkey(E["WG_CLIENT_PRIVATE_KEY"]) + b"\npublic_key="
             + hexkey(E["WG_SERVER_PUBLIC_KEY"]) + b"\nendpoint=" + E["WG_SERVER_ENDPOINT"].encode()
             + b"\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n\n")

def floor_round():
    """wireguard-go exec -> control socket answers -> keys, peer, link up -> first handshake."""
    env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error")
    t0 = time.perf_counter()
    proc = subprocess.Popen(["wireguard-go", IF], env=env, preexec_fn=enter_client_ns,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(socket_answers, "floor: control socket")
    up = time.perf_counter() - t0
    if not uapi(FLOOR_SET).endswith(b"errno=0\n\n"):
        sys.exit("floor: wireguard-go refused the configuration")
    link_up(IF)
    wait_until(handshake_done, "floor: handshake")
    hs = time.perf_counter() - t0
    proc.kill()
    proc.wait()
    wait_until(lambda: not link_exists(), "floor: device gone")
    try:
        os.unlink(UAPI)
    except FileNotFoundError:
        pass
    return up, hs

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

def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0

def anon_kb(pid):
    """The helper's own memory (heap, stacks, data): anonymous pages, which no other process
    shares, unlike the libraries' pages that PSS splits among all who map them."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return 0

def helper_round(text):
    offset = os.path.getsize(E["TUNNELD_LOG"])
    t0 = time.perf_counter()
    c.request("start", provider="bench", server=E["WG_SERVER_ENDPOINT"], config=text)
    c.wait_stage("connected", 20)
    up = time.perf_counter() - t0
    # The helper's memory as it stays all day with the tunnel up: a second on, after what the
    # start alone needed has gone (libnftables is unloaded half a second after its last use).
    pss_now = pss_kb(HELPER_PID)
    time.sleep(1.0)
    pss = pss_kb(HELPER_PID)
    anon = anon_kb(HELPER_PID)
    t0 = time.perf_counter()
    c.request("stop")
    c.wait_stage("disconnected", 20)
    down = time.perf_counter() - t0
    # The device goes in the background after "disconnected": the next round (of any kind)
    # needs the name free, and the ledger the teardown's own marks.
    wait_until(lambda: "device removed" in "".join(m for _, m in helper_log_from(offset)), "helper: device gone")
    wait_until(lambda: not link_exists(), "helper: link gone")
    log_marks.append(helper_log_from(offset))
    return up, down, pss, pss_now, anon

def wg_quick_round(text):
    with open(conf_path, "w") as f:
        f.write(text)
    t0 = time.perf_counter()
    r = subprocess.run(["ip", "netns", "exec", NS, "wg-quick", "up", conf_path], capture_output=True, text=True)
    if r.returncode != 0:
        return None  # e.g. a full tunnel without nft/iptables: wg-quick cannot set its firewall marks
    up = time.perf_counter() - t0
    while not handshake_done():
        time.sleep(0.0002)
        if time.perf_counter() - t0 > 20:
            sys.exit("wg-quick tunnel: no handshake in 20 s")
    up_hs = time.perf_counter() - t0
    t0 = time.perf_counter()
    in_ns("wg-quick", "down", conf_path)
    down = time.perf_counter() - t0
    wait_until(lambda: not link_exists(), "wg-quick: link gone")
    return up, up_hs, down

def cell(xs):
    """median [min-max] in ms"""
    ms = sorted(x * 1000 for x in xs)
    return f"{statistics.median(ms):7.1f} [{ms[0]:.1f}-{ms[-1]:.1f}]"

# Steps of a start, from "stage prepare", and of a stop, from "stage disconnecting", as the
# helper logs them. Steps of a start run side by side, so each round's marks are put in the
# order they came: "at" is the time since the first mark, "step" since the mark just before
# it in that round (each column's median on its own, so the medians need not add up).
START_MARKS = [("stage prepare", "start accepted, old state checked"),
               ("endpoints resolved", "server name resolved"),
               ("wireguard-go started", "wireguard-go spawned (its start runs beside the next steps)"),
               ("nftables loaded", "leak protection: libnftables loaded (own thread)"),
               ("ruleset taken", "leak protection: ruleset applied"),
               ("ruleset read back", "leak protection: read back"),
               ("nftables unloaded", "leak protection: libnftables unloaded"),
               ("leak protection in force", "leak protection: told to the loop"),
               ("control socket ready", "wireguard-go's control socket answers"),
               ("device configured", "keys, peer and endpoint set over the socket"),
               ("addresses and routes set", "addresses and routes (netlink)"),
               ("policy rules set", "policy rules"),
               ("stage connecting", "DNS set, handshake asked for"),
               ("stage connected", "first handshake seen")]
STOP_MARKS = [("stage disconnecting", "stop accepted"),
              ("rules and routes given back", "policy rules, device down, displaced routes back"),
              ("resolver restored", "resolver file put back"),
              ("leak protection removed", "leak protection removed"),
              ("stage disconnected", "stop answered: the network is back"),
              ("wireguard-go ended", "background: wireguard-go killed and reaped (its tun goes)"),
              ("device removed", "background: device and its record gone")]

def ledger(rounds, marks):
    print(f"    {'step':<62}| {'at (ms)':<20}| step (ms)")
    at = {key: [] for key, _ in marks}
    step = {key: [] for key, _ in marks}
    for found in rounds:
        times, used = {}, set()
        for key, _ in marks:
            hit = next((i for i, (_, m) in enumerate(found) if m.startswith(key) and i not in used), None)
            if hit is not None:
                used.add(hit)
                times[key] = found[hit][0]
        if marks[0][0] not in times:
            continue
        base = times[marks[0][0]]
        ordered = sorted(times.items(), key=lambda kv: kv[1])
        for (_, before), (key, t) in zip(ordered, ordered[1:]):
            at[key].append(t - base)
            step[key].append(t - before)
    # In the order of their medians; marks in the same millisecond (the log's resolution) keep
    # the order of the list.
    rows = [(statistics.median(at[key]), i, key, what) for i, (key, what) in enumerate(marks[1:]) if at[key]]
    for _, _, key, what in sorted(rows):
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

cpus = "all" if len(CPUS) == os.cpu_count() else ",".join(map(str, CPUS))
print(f"CPUs: {cpus} of {os.cpu_count()}; rounds per case: {ROUNDS}, floor, helper and wg-quick "
      f"interleaved; ms: median [min-max]; load {os.getloadavg()[0]:.1f}")
for name, allowed in (("split", "10.66.0.0/24"), ("full", "0.0.0.0/0, ::/0")):
    helper_text, quick_text = cfg(allowed, "10.66.0.1"), cfg(allowed, None)
    h, q, fl = [], [], []
    log_marks.clear()
    load_before = os.getloadavg()[0]
    order = [floor_round, helper_round, wg_quick_round]
    for r in range(ROUNDS):
        got = {}
        for fn in order[r % 3:] + order[:r % 3]:
            got[fn] = fn() if fn is floor_round else fn(helper_text if fn is helper_round else quick_text)
        fl.append(got[floor_round])
        h.append(got[helper_round])
        q.append(got[wg_quick_round])
        quick = got[wg_quick_round] or (float("nan"),) * 3
        print(f"BENCH cpus={cpus} tunnel={name} floor_socket_ms={fl[-1][0] * 1000:.2f} "
              f"floor_handshake_ms={fl[-1][1] * 1000:.2f} helper_up_ms={h[-1][0] * 1000:.2f} "
              f"helper_down_ms={h[-1][1] * 1000:.2f} helper_pss_kb={h[-1][2]} helper_pss_at_connected_kb={h[-1][3]} helper_anon_kb={h[-1][4]} "
              f"quick_up_ms={quick[0] * 1000:.2f} quick_handshake_ms={quick[1] * 1000:.2f} "
              f"quick_down_ms={quick[2] * 1000:.2f}")
    print(f"BENCH cpus={cpus} tunnel={name} load={load_before:.2f},{os.getloadavg()[0]:.2f}")
    print(f"{name} tunnel:")
    print(f"  floor    exec->socket {cell([x[0] for x in fl])}   exec->handshake {cell([x[1] for x in fl])}")
    print(f"  helper   start->connected {cell([x[0] for x in h])}   stop->disconnected {cell([x[1] for x in h])}"
          f"   PSS {statistics.median(x[2] for x in h) / 1024:.1f} MiB"
          f" (at \"connected\" {statistics.median(x[3] for x in h) / 1024:.1f} MiB; its own, anonymous"
          f" {statistics.median(x[4] for x in h) / 1024:.1f} MiB)")
    med = lambda xs: statistics.median(xs)
    h_up, h_down = med([x[0] for x in h]), med([x[1] for x in h])
    f_hs = med([x[1] for x in fl])
    print(f"  helper against the floor: start to handshake +{(h_up - f_hs) * 1000:.1f} ms ({h_up / f_hs:.2f}x)")
    if None in q:
        print("  wg-quick failed here (a full tunnel needs nft or iptables-restore); no comparison")
    else:
        print(f"  wg-quick up {cell([x[0] for x in q])}   up+handshake {cell([x[1] for x in q])}"
              f"   down {cell([x[2] for x in q])}")
        q_up, q_hs, q_down = med([x[0] for x in q]), med([x[1] for x in q]), med([x[2] for x in q])
        print(f"  ratio of medians helper/wg-quick: start to handshake {h_up / q_hs:.2f}, "
              f"start vs bare up {h_up / q_up:.2f}, stop {h_down / q_down:.2f}")
    print(f"  the helper's start, step by step (median [min-max] of {ROUNDS} rounds, in the order the steps")
    print("  came; wireguard-go's start, the leak protection and the routes run side by side):")
    ledger(split_rounds(log_marks, "stage prepare", "stage connected"), START_MARKS)
    print("  the helper's stop, step by step (after \"disconnected\": the background teardown):")
    ledger(split_rounds(log_marks, "stage disconnecting", "device removed"), STOP_MARKS)
PY
