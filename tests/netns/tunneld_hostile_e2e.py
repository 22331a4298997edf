#!/usr/bin/env python3
"""merlon-tunneld in front of hostile or careless clients, and after its own crash.

Started by run_tunneld_e2e.sh (namespaces, WireGuard server and client keys ready).
Each case starts a helper of its own inside the client namespace; the cases
check that the helper touches only what it owns, puts back what a killed
helper changed, and keeps serving while a start is slow. One line per check;
the first failure stops the run with exit code 1.
"""

import json
import os
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The beds' shared modules (testbed/: the protocol client, the helper process, the harness).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
from harness import check  # noqa: E402
from tunneld_client import RequestError, TunnelClient, make_config  # noqa: E402
from tunneld_process import TunneldProcess  # noqa: E402
from tunneld_process import stages_until as stages_until_within  # noqa: E402

ENV = os.environ
NS = ENV["NETNS_CLIENT"]
GATEWAY = ENV["NETNS_GATEWAY"]
IFNAME = ENV["TUNNELD_IFNAME"]
BIN = ENV["TUNNELD_BIN"]
TMP = ENV["NETNS_TMPDIR"]
ID = ENV["NETNS_ID"]
RESOLV = f"/etc/netns/{NS}/resolv.conf"
WAIT = 90.0  # generous: a loaded machine is slow, never wrong; conditions decide


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def config(allowed_ips="10.66.0.0/24", endpoint=None, **kw):
    return make_config(ENV["WG_CLIENT_PRIVATE_KEY"], ENV["WG_SERVER_PUBLIC_KEY"],
                       endpoint or ENV["WG_SERVER_ENDPOINT"], allowed_ips, **kw)


def link_exists(name):
    return run("ip", "-n", NS, "link", "show", "dev", name).returncode == 0


def add_foreign_link(name):
    """An interface of another program (a veth pair: this kernel has no dummy driver)."""
    r = run("ip", "-n", NS, "link", "add", name, "type", "veth", "peer", "name", name + "p")
    if r.returncode != 0:
        raise RuntimeError(r.stderr)


def rules(family="-4"):
    return run("ip", "-n", NS, family, "rule", "show").stdout


class Helper(TunneldProcess):
    """One merlon-tunneld of these cases in the client namespace, each with its own files."""
    count = 0

    def __init__(self, *extra, state_dir=None, ifname=IFNAME, nofile=None, env=None):
        Helper.count += 1
        n = Helper.count
        super().__init__(NS, BIN, os.path.join(TMP, f"hostile{n}", "tunneld.sock"),
                         state_dir or os.path.join(TMP, f"hostile-state{n}"), os.path.join(TMP, f"hostile{n}.log"),
                         ifname, ("--handshake-timeout-ms", "10000", *extra), nofile=nofile, env=env)


def stages_until(client, final):
    return stages_until_within(client, final, WAIT)


def only_own_interfaces():
    """Interfaces of other programs, whatever a client asks, stay where they are."""
    foreign = f"mvx{ID}"  # stands for docker0, a veth or another VPN's wg0
    add_foreign_link(foreign)
    prefix = f"mwp{ID}"
    h = Helper("--ifname-prefix", prefix)
    try:
        c = h.client()
        try:
            c.request("initialize", interface=foreign)
            check(False, "a name outside the helper's own is refused")
        except RequestError as e:
            check(prefix in str(e), f"a name outside the helper's own is refused ({e})")
        c.request("initialize", interface=prefix + "a")
        check(c.request("stage")["interface"] == prefix + "a", "a name under the administrator's prefix is used")
        c.request("initialize", interface=IFNAME)
        check(link_exists(foreign), "the other program's interface is untouched")

        # Something else already carries the helper's own name: not provably
        # its own, so the start fails and the interface stays.
        add_foreign_link(IFNAME)
        c.request("start", config=config())
        err = c.wait_event(lambda e: e.get("event") == "error", WAIT)
        check("was not made by this helper" in err["error"], f"a foreign interface with our name stops the start: {err['error']}")
        c.wait_stage("no_connection", WAIT)
        check(link_exists(IFNAME) and link_exists(foreign), "and it is left alone")
    finally:
        h.stop()
        run("ip", "-n", NS, "link", "del", IFNAME)
        run("ip", "-n", NS, "link", "del", foreign)


def crash_leaves_nothing_behind():
    """kill -9 of the helper: the next one puts the resolver file back and removes exactly its own rules."""
    original = "# the namespace's own resolver\nnameserver 192.0.2.53\n"
    os.makedirs(os.path.dirname(RESOLV), exist_ok=True)
    with open(RESOLV, "w") as f:
        f.write(original)
    # Someone else's rule that looks like one of the helper's, at another priority.
    run("ip", "-n", NS, "rule", "add", "table", "main", "suppress_prefixlength", "0", "pref", "100")
    state = os.path.join(TMP, "crash-state")
    h = Helper(state_dir=state)
    c = h.client()
    c.request("start", config=config("0.0.0.0/0, ::/0"))
    stages_until(c, "connected")
    with open(RESOLV) as f:
        check("nameserver 10.66.0.1" in f.read(), "the tunnel's DNS is in the namespace's resolver file")
    h.kill9()
    c.close()
    h.stop()
    check("lookup 51820" in rules(), "a killed helper leaves its rules behind")
    # Only what recovery undoes, without the tunnel coming back as it would
    # after a restart (see tunneld_restart_e2e.py).
    os.remove(os.path.join(state, "tunnel.conf"))

    h = Helper(state_dir=state)
    try:
        with open(RESOLV) as f:
            check(f.read() == original, "the next helper put the resolver file back at start-up")
        check("lookup 51820" not in rules() and "lookup 51820" not in rules("-6"), "and removed its policy rules")
        check("100:\tfrom all lookup main suppress_prefixlength 0" in rules(), "but not someone else's look-alike rule")
        c = h.client()
        c.request("start", config=config("0.0.0.0/0"))
        stages_until(c, "connected")
        c.request("stop")
        stages_until(c, "disconnected")
        with open(RESOLV) as f:
            check(f.read() == original, "a later start and stop keep the original resolver file")
    finally:
        h.stop()
        run("ip", "-n", NS, "rule", "del", "pref", "100")
        os.remove(RESOLV)


def never_frozen():
    """No configuration can freeze the helper or make it spend long on a start."""
    h = Helper()
    try:
        c = h.client()
        huge = ", ".join(f"10.{i // 256 % 256}.{i % 256}.0/24" for i in range(15000))
        try:
            c.request("start", config=config(huge))
            check(False, "15 000 AllowedIPs are refused")
        except RequestError as e:
            check("more than 4096 AllowedIPs" in str(e), f"15 000 AllowedIPs are refused ({e})")

        # Thousands of routes are real use: they go in as one batch.
        many = ", ".join(f"10.{100 + i // 256}.{i % 256}.0/24" for i in range(3000))
        c.request("start", config=config("10.66.0.0/24, " + many))
        stages_until(c, "connected")
        routes = run("ip", "-n", NS, "route", "show", "dev", IFNAME).stdout.splitlines()
        check(len(routes) >= 3001, f"3001 networks routed through the tunnel ({len(routes)} routes)")
        c.request("stop")
        stages_until(c, "disconnected")
    finally:
        h.stop()


def name_lookup_never_blocks():
    """A server name whose lookup never ends: other clients are served, stop works."""
    # A name server that swallows every query, on the gateway.
    sink = subprocess.Popen(["ip", "netns", "exec", GATEWAY, "/usr/bin/python3", "-c",
                             "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                             "s.bind(('10.201.1.1', 53)); print('ready', flush=True)\n"
                             "while True: s.recv(4096)"], stdout=subprocess.PIPE, text=True)
    sink.stdout.readline()
    os.makedirs(os.path.dirname(RESOLV), exist_ok=True)
    with open(RESOLV, "w") as f:
        f.write("nameserver 10.201.1.1\noptions timeout:30 attempts:1\n")
    h = Helper()  # reads the namespace's resolver file at start
    try:
        c = h.client()
        other = TunnelClient(h.socket)
        c.request("start", config=config(endpoint=f"vpn{ID}.example.net:51820", dns=""))
        c.wait_stage("prepare", WAIT)
        check(other.request("stage")["stage"] == "prepare", "another client is answered while the name is looked up")
        other.request("stop")
        seen = stages_until(c, "disconnected")
        check(seen == ["disconnecting", "disconnected"], f"and can stop the start under way {seen}")
        c.request("start", config=config())
        check(stages_until(c, "connected")[-1] == "connected", "the next start works")
        c.request("stop")
        stages_until(c, "disconnected")
    finally:
        h.stop()
        sink.kill()
        sink.wait()
        os.remove(RESOLV)


def raw_connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(path)
    return s


def read_all(s):
    """Everything the helper sends until it closes the connection."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def long_lines_end_the_connection():
    """An over-long request line is answered once and closes the connection; its tail never runs."""
    h = Helper()
    try:
        cases = [
            ("256 KiB of x, then a request on the same line", b"x" * 262144 + b'{"id":1,"op":"stop"}\n'),
            ("1 MiB without a line end", b"y" * (1 << 20)),
            ("a long line, then a request on the next", b"z" * 300000 + b'\n{"id":2,"op":"hello","version":1}\n'),
        ]
        for name, data in cases:
            s = raw_connect(h.socket)
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the helper may hang up before reading it all
            got = read_all(s)
            s.close()
            check(got == b'{"error":"Request line too long.","id":null,"ok":false}\n',
                  f"{name}: one refusal, then the connection is closed ({got[:120]!r})")
        check(TunnelClient(h.socket).request("stage")["stage"] is None, "no request ran and others are still served")
    finally:
        h.stop()


def served_after_retries(path):
    """A client that does as told ("try again later"): the helper may see it before the departures."""
    for _ in range(50):
        s = raw_connect(path)
        try:
            s.sendall(b'{"id":1,"op":"hello","version":1}\n')
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = json.loads(s.recv(4096).split(b"\n")[0])
        s.close()
        if reply.get("ok"):
            return True
        if reply.get("error") != "Too many connections; try again later.":
            return False
        time.sleep(0.1)
    return False


def flood_of_clients():
    """More clients than the helper serves, or than it has descriptors for: refused, never deaf."""
    for name, extra, nofile in [("over --max-clients", ("--max-clients", "4"), None),
                                ("out of file descriptors", (), 24)]:
        h = Helper(*extra, nofile=nofile)
        try:
            socks = [raw_connect(h.socket) for _ in range(60)]
            replies = []
            for s in socks:
                try:
                    s.sendall(b'{"id":1,"op":"hello","version":1}\n')
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused before it asked; the refusal is still there to read
            for s in socks:
                line = b""
                while not line.endswith(b"\n"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    line += chunk
                replies.append(json.loads(line.split(b"\n")[0]) if line else None)
            served = sum(1 for r in replies if r and r.get("ok"))
            refused = [r for r in replies if r and r.get("error") == "Too many connections; try again later."]
            check(served > 0 and served + len(refused) == 60,
                  f"{name}: {served} served, the other {len(refused)} told to try again")
            for s in socks:
                s.close()
            check(served_after_retries(h.socket), f"{name}: once they leave, a new client is served on the same socket")
        finally:
            h.stop()


def a_client_that_never_reads_is_dropped():
    """A client that sends and sends but never reads its replies cannot grow the helper without end."""
    h = Helper()
    try:
        s = raw_connect(h.socket)
        try:
            for _ in range(30):  # 3 MB of lines, each answered with an error line
                s.sendall(b"x\n" * 50000)
        except (BrokenPipeError, ConnectionResetError):
            pass  # dropped before it finished sending
        got = 0
        try:
            while got < 8 << 20:  # far more than the helper may keep for one client
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        except ConnectionResetError:
            pass
        s.close()
        check(got < 8 << 20, f"the helper dropped it after a bounded backlog ({got} bytes of replies)")
        check("does not read its replies" in h.text(), "and says so in its log")
        check(TunnelClient(h.socket).request("stage")["stage"] is None, "other clients are still served")
    finally:
        h.stop()


def idle_clients_give_their_place_up():
    """Silent connections cannot hold every place; subscribers may stay as long as they like."""
    h = Helper("--max-clients", "3", "--idle-timeout-ms", "1500")
    try:
        subscriber = TunnelClient(h.socket)
        subscriber.request("subscribe")
        idle = [raw_connect(h.socket) for _ in range(2)]
        check(subscriber.request("stage")["ok"], "three places taken")
        for s in idle:
            got = read_all(s)
            s.close()
            check(got == b'{"error":"Idle for too long; connection closed.","id":null,"ok":false}\n',
                  f"an idle connection is told and closed ({got!r})")
        check(subscriber.request("stage")["ok"], "a subscriber older than them is still served")
        check(TunnelClient(h.socket).request("hello", version=1)["ok"], "and a new client gets a place")
    finally:
        h.stop()


def refusals_always_arrive():
    """A refused client that sends at once still reads why it was refused, never a reset."""
    for name, extra, expected in [
            ("too many connections", ("--max-clients", "1"), "Too many connections; try again later."),
            ("a user who may not", ("--deny-root",), "Permission denied: this user may not control the tunnel.")]:
        h = Helper(*extra)
        holder = None
        try:
            if "--max-clients" in extra:
                holder = TunnelClient(h.socket)  # takes the one place
                holder.request("subscribe")
            for _ in range(5):
                s = raw_connect(h.socket)
                try:
                    s.sendall(b'{"id":1,"op":"hello","version":1}\n' + b" " * (1 << 20) + b"\n")
                    got = read_all(s)
                except OSError as e:
                    got = repr(e).encode()
                s.close()
                try:
                    reply = json.loads(got) if got.endswith(b"\n") and got.count(b"\n") == 1 else None
                except ValueError:
                    reply = None
                check(reply == {"id": None, "ok": False, "error": expected},
                      f"{name}: the refusal arrives after a 1 MiB request ({got[:80]!r})")
        finally:
            if holder:
                holder.close()
            h.stop()


def socket_is_born_safe():
    """The control socket's folder and file cannot be swapped or widened by someone else."""
    target = os.path.join(TMP, "elsewhere")
    os.makedirs(target, mode=0o755, exist_ok=True)
    nobody = int(run("id", "-u", "nobody").stdout)
    for name, prepare in [("a folder open to others", lambda d: (os.mkdir(d), os.chmod(d, 0o777))),
                          ("a folder that is a symlink", lambda d: os.symlink(target, d)),
                          ("a folder of another user", lambda d: (os.mkdir(d, 0o755), os.chown(d, nobody, -1)))]:
        folder = os.path.join(TMP, "unsafe-" + name.split()[-1])
        prepare(folder)
        sock = os.path.join(folder, "tunneld.sock")
        r = run("ip", "netns", "exec", NS, BIN, "--socket", sock, "--ifname", IFNAME,
                "--state-dir", os.path.join(TMP, "unsafe-state"), timeout=WAIT)
        check(r.returncode == 2 and "socket folder" in r.stderr and not os.path.exists(sock),
              f"{name} stops the start ({r.stderr.strip().splitlines()[-1] if r.stderr.strip() else r.returncode})")

    group = int(run("id", "-g", "nobody").stdout)
    # The per-request lines are debug lines, off by default: this helper logs them.
    h = Helper("--socket-mode", "0640", "--socket-group", str(group),
               env=dict(os.environ, QT_LOGGING_RULES="merlon.tunneld.client.debug=true"))
    try:
        st = os.lstat(h.socket)
        check(stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o640 and st.st_gid == group,
              f"the socket has the mode and group asked for ({oct(st.st_mode)}, gid {st.st_gid})")
        c = TunnelClient(h.socket)
        forged = "merlon-tunneld: stage connected"
        c.request("initialize", interface=IFNAME, vpn_name=f"Merlon\n{forged}\x1b[2J\u202e")
        c.request("stage")  # the initialize line is in the log by now
        log = h.text()
        check(forged not in log.splitlines() and "\x1b" not in log and "\u202e" not in log
              and "Merlon\\n" + forged in log, "client text is logged escaped, it cannot forge a log line")
    finally:
        h.stop()


def main():
    only_own_interfaces()
    crash_leaves_nothing_behind()
    never_frozen()
    name_lookup_never_blocks()
    long_lines_end_the_connection()
    flood_of_clients()
    a_client_that_never_reads_is_dropped()
    idle_clients_give_their_place_up()
    refusals_always_arrive()
    socket_is_born_safe()
    print("all hostile-client checks passed")


if __name__ == "__main__":
    main()
