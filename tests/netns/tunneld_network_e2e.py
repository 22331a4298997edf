#!/usr/bin/env python3
"""What merlon-tunneld changes in the client namespace's network, and what it leaves.

Started by run_tunneld_e2e.sh (namespaces, WireGuard server and client keys
ready). Each case starts a helper of its own inside the client namespace:
routes and policy rules of other programs come back exactly as they were; a
start that fails or is cut short leaves no interface behind; a server on the
DNS port is reachable; tearing down does not make wireguard-go complain. One
line per check; the first failure stops the run with exit code 1.
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The beds' shared modules (testbed/: the protocol client, the helper process, the harness).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
from harness import check  # noqa: E402
from tunneld_client import TunnelClient, make_config  # noqa: E402
from tunneld_process import TunneldProcess  # noqa: E402
from tunneld_process import stages_until as stages_until_within  # noqa: E402

ENV = os.environ
NS = ENV["NETNS_CLIENT"]
GATEWAY = ENV["NETNS_GATEWAY"]
SERVER_NS = ENV["NETNS_SERVER"]
IFNAME = ENV["TUNNELD_IFNAME"]
BIN = ENV["TUNNELD_BIN"]
TMP = ENV["NETNS_TMPDIR"]
ID = ENV["NETNS_ID"]
RESOLV = f"/etc/netns/{NS}/resolv.conf"
WAIT = 20.0
LOGS = []


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def ns_ip(*args):
    r = run("ip", "-n", NS, *args)
    if r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def config(allowed_ips="10.66.0.0/24", endpoint=None, **kw):
    return make_config(ENV["WG_CLIENT_PRIVATE_KEY"], ENV["WG_SERVER_PUBLIC_KEY"],
                       endpoint or ENV["WG_SERVER_ENDPOINT"], allowed_ips, **kw)


def link_exists(name=IFNAME):
    return run("ip", "-n", NS, "link", "show", "dev", name).returncode == 0


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            check(False, what)
        time.sleep(0.05)


def network_state():
    """Every route (all tables) and policy rule of the client namespace, both families."""
    return {f"{fam} {what}": ns_ip(fam, *what.split()) for fam in ("-4", "-6")
            for what in ("route show table all", "rule show")}


def differences(before, after):
    return {k: (before[k], after[k]) for k in before if before[k] != after[k]}


class Helper(TunneldProcess):
    """One merlon-tunneld of these cases in the client namespace, each with its own files."""
    count = 0

    def __init__(self, *extra, state_dir=None):
        Helper.count += 1
        n = Helper.count
        log_path = os.path.join(TMP, f"network{n}.log")
        LOGS.append(log_path)
        super().__init__(NS, BIN, os.path.join(TMP, f"network{n}", "tunneld.sock"),
                         state_dir or os.path.join(TMP, f"network-state{n}"), log_path, IFNAME,
                         ("--handshake-timeout-ms", "10000", *extra), start_wait=WAIT, stop_wait=WAIT)


def stages_until(client, final):
    return stages_until_within(client, final, WAIT)


def until_routed(client):
    """Waits for the tunnel's routes (stage connecting) and returns the stages seen."""
    return stages_until(client, "connecting")


# Other programs' routes and rules where the tunnel puts its own: (name, set-up
# commands for `ip -n NS`, AllowedIPs, what of ours must be in force meanwhile).
FOREIGN = [
    ("the LAN's own connected route", [],
     "10.66.0.0/24, 10.201.1.0/24", ("-4", "route show 10.201.1.0/24", f"dev {IFNAME}")),
    ("a static route through the LAN's gateway", [["route", "add", "10.99.0.0/16", "via", "10.201.1.1"]],
     "10.66.0.0/24, 10.99.0.0/16", ("-4", "route show 10.99.0.0/16", f"dev {IFNAME}")),
    ("another WireGuard tool's rules and routing table",
     [["-4", "rule", "add", "not", "fwmark", "51820", "table", "51820", "pref", "32765"],
      ["-4", "rule", "add", "table", "main", "suppress_prefixlength", "0", "pref", "32764"],
      ["-6", "rule", "add", "not", "fwmark", "51820", "table", "51820", "pref", "32765"],
      ["-6", "rule", "add", "table", "main", "suppress_prefixlength", "0", "pref", "32764"],
      ["-4", "route", "add", "default", "via", "10.201.1.1", "table", "51820"]],
     "0.0.0.0/0, ::/0", ("-4", "route show table 51820", f"default dev {IFNAME}")),
]


def foreign_routes_and_rules_stay():
    """Stop, and kill -9 followed by a new helper, leave others' routes and rules as they were."""
    # The uplink's IPv6 link-local address (and its local route) appears by
    # itself once duplicate address detection is done: wait for it, so the
    # snapshots compare only what a helper could change.
    wait_for(lambda: "fe80::" in ns_ip("-6", "addr", "show", "dev", "veth0", "scope", "link")
             and "tentative" not in ns_ip("-6", "addr", "show", "dev", "veth0"),
             "the uplink's IPv6 link-local address is settled")
    for name, setup, allowed, (fam, show, ours) in FOREIGN:
        for ip_args in setup:
            ns_ip(*ip_args)
        before = network_state()
        try:
            for ending in ("stop", "kill -9, then a new helper"):
                state = os.path.join(TMP, f"foreign-state-{len(LOGS)}")
                h = Helper(state_dir=state)
                try:
                    c = h.client()
                    c.request("start", config=config(allowed))
                    until_routed(c)
                    check(ours in ns_ip(fam, *show.split()), f"{name}: the tunnel's route is in force")
                    if ending == "stop":
                        c.request("stop")
                    else:
                        h.kill9()
                        h.stop()
                        h = Helper(state_dir=state)
                        # The new helper puts back what the killed one displaced, then brings the
                        # kept tunnel back by itself; the user's stop must still leave all as it was.
                        c = h.client()
                        wait_for(lambda: c.request("stage")["stage"] in ("connecting", "connected")
                                 and ours in ns_ip(fam, *show.split()),
                                 f"{name}: the kept tunnel is back after the restart")
                        c.request("stop")
                    diff = differences(before, network_state())
                    check(not diff, f"{name}: after {ending}, routes and rules are as they were {diff}")
                finally:
                    h.stop()
        finally:
            for ip_args in reversed(setup):
                run("ip", "-n", NS, *[("del" if a == "add" else a) for a in ip_args])


def failed_starts_leave_no_interface():
    """The kernel's WireGuard path (a bridge stands in for the missing module): no interface outlives a start."""
    # A name server that swallows every query, on the gateway: a look-up that hangs.
    sink = subprocess.Popen(["ip", "netns", "exec", GATEWAY, "/usr/bin/python3", "-c",
                             "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                             "s.bind(('10.201.1.1', 53)); print('ready', flush=True)\n"
                             "while True: s.recv(4096)"], stdout=subprocess.PIPE, text=True)
    sink.stdout.readline()
    os.makedirs(os.path.dirname(RESOLV), exist_ok=True)
    hanging = f"vpn{ID}.example.net:51820"

    def resolver(text):
        with open(RESOLV, "w") as f:
            f.write(text)

    state = os.path.join(TMP, "kernel-state")
    seam = ("--kernel-link-kind", "bridge")
    try:
        # Nothing answers on 127.0.0.1: the look-up fails at once.
        resolver("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        h = Helper(*seam, state_dir=state)
        try:
            c = h.client()
            c.request("start", config=config(endpoint=f"nowhere{ID}.example.net:51820", dns=""))
            err = c.wait_event(lambda e: e.get("event") == "error", WAIT)
            c.wait_stage("no_connection", WAIT)
            # A failed start's device goes right after the failure is told, in the background.
            wait_for(lambda: not link_exists(), f"a host name that cannot be resolved: no interface left ({err['error']})")
            check(True, f"a host name that cannot be resolved: no interface left ({err['error']})")
            c.request("start", config=config(dns=""))
            err = c.wait_event(lambda e: e.get("event") == "error", WAIT)
            check("already exists" not in err["error"], f"the next start is not blocked ({err['error']})")
            wait_for(lambda: not link_exists(), f"its own failure leaves nothing ({err['error']})")
            check(True, f"and its own failure leaves nothing ({err['error']})")

            resolver("nameserver 10.201.1.1\noptions timeout:30 attempts:1\n")
            c.request("start", config=config(endpoint=hanging, dns=""))
            wait_for(link_exists, "the kernel interface is made while the name is looked up")
            c.request("stop")
            # The stop gives the network back and answers; the device goes right after it.
            wait_for(lambda: not link_exists(), "a stop during the look-up removes the interface")
            check(True, "a stop during the look-up removes the interface")
        finally:
            h.stop()

        h = Helper(*seam, state_dir=state)
        c = h.client()
        c.request("start", config=config(endpoint=hanging, dns=""))
        wait_for(link_exists, "the kernel interface is made while the name is looked up")
        # The kept configuration follows the device's start by a moment; the look-up hangs on.
        wait_for(lambda: os.path.exists(os.path.join(state, "tunnel.conf")), "the tunnel is kept for a restart")
        h.kill9()
        h.stop()
        check(link_exists(), "a killed helper leaves its interface behind")
        # Recovery alone: without the kept configuration, which a new helper would start again
        # at once (that restart has its own test), so only the half-made interface is judged.
        os.remove(os.path.join(state, "tunnel.conf"))
        # The next helper runs with the same options, as a restarted service does: killed before
        # it recorded the interface's index, the killed one left only the kind it makes, which
        # is the seam's here.
        h = Helper(*seam, state_dir=state)
        try:
            check(not link_exists(), "the next helper removes it at start-up")
        finally:
            h.stop()
        h = Helper(state_dir=state)
        try:
            c = h.client()
            c.request("start", config=config(dns=""))
            check(stages_until(c, "connected")[-1] == "connected", "and a start works")
            c.request("stop")
        finally:
            h.stop()
    finally:
        sink.kill()
        sink.wait()
        if os.path.exists(RESOLV):
            os.remove(RESOLV)
        if link_exists():
            run("ip", "-n", NS, "link", "del", IFNAME)


def server_on_the_dns_port():
    """A full tunnel with DNS set reaches a server that listens on UDP 53."""
    server = ("ip", "netns", "exec", SERVER_NS, "wg", "set", ENV["WG_SERVER_IF"], "listen-port")
    check(run(*server, "53").returncode == 0, "the server listens on port 53")
    h = Helper()
    try:
        c = h.client()
        c.request("start", config=config("0.0.0.0/0, ::/0", endpoint="10.201.2.2:53", dns="10.66.0.1"))
        check(stages_until(c, "connected")[-1] == "connected", "the full tunnel connects to it")
        ping = run("ip", "netns", "exec", NS, "ping", "-c", "1", "-W", "2", ENV["BEHIND_HOST_ADDR"])
        check(ping.returncode == 0, "and traffic flows through it")
        c.request("stop")
    finally:
        h.stop()
        run(*server, ENV["WG_SERVER_PORT"])


FAKE_RESOLVECTL = """#!/bin/sh
# Stands in for systemd-resolved's tool: notes each call, then does as told.
echo "$*" >>"{log}"
case "$1" in
{case}
esac
exit 0
"""


def isolated_helper(tool, script, state):
    """A helper in a network and mount namespace of its own, unnamed, so it takes the machine's resolver path.

    Its /etc/resolv.conf is a file of this test bound over the real one (which it names as resolved's stub), and
    resolvectl/resolvconf are the script: nothing of the machine's own resolver can be touched.
    """
    n = len(LOGS) + 1
    folder = os.path.join(TMP, f"isolated{n}")
    os.makedirs(folder)
    fake = os.path.join(folder, tool)
    with open(fake, "w") as f:
        f.write(script)
    os.chmod(fake, 0o755)
    resolv = os.path.join(folder, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.53\n")
    socket_path = os.path.join(folder, "tunneld.sock")
    log_path = os.path.join(TMP, f"isolated{n}.log")
    LOGS.append(log_path)
    tools = {"resolvectl": f"{folder}/none", "resolvconf": f"{folder}/none", tool: fake}
    inner = (f'ip link set lo up && mount --bind "{resolv}" /etc/resolv.conf && exec "{BIN}" --socket "{socket_path}" '
             f'--ifname "{IFNAME}" --state-dir "{state}" '
             f'--resolvectl "{tools["resolvectl"]}" --resolvconf "{tools["resolvconf"]}"')
    proc = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", inner],
                            stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
    wait_for(lambda: os.path.exists(socket_path) or proc.poll() is not None, "the isolated helper starts")
    if not os.path.exists(socket_path):
        print(open(log_path).read(), file=sys.stderr)
        check(False, "the isolated helper starts")
    return proc, socket_path


def end(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# (name, program, what it does for each first argument, calls expected in its log
# at the end, the error's words)
RESOLVERS = [
    ("resolvectl that hangs on the routing domain", "resolvectl",
     '  domain) touch "{log}.running"; exec sleep 600 ;;',
     ["dns {ifname} 10.66.0.1", "domain {ifname} ~.", "revert {ifname}"], "did not finish in time"),
    ("resolvectl that refuses the routing domain", "resolvectl",
     '  domain) touch "{log}.running"; echo "Link {ifname} not known" >&2; exit 1 ;;',
     ["dns {ifname} 10.66.0.1", "domain {ifname} ~.", "revert {ifname}"], "Link {ifname} not known"),
    ("resolvconf that hangs", "resolvconf",
     '  -a) touch "{log}.running"; cat >/dev/null; exec sleep 600 ;;',
     ["-a tun.{ifname} -m 0 -x", "-d tun.{ifname} -f"], "did not finish in time"),
]


def resolver_programs_never_hold_up_the_helper():
    """While resolvectl or resolvconf runs, the helper answers; a half-made setting is taken back."""
    for name, tool, case, expected, words in RESOLVERS:
        calls = os.path.join(TMP, f"calls{len(LOGS) + 1}")
        script = FAKE_RESOLVECTL.format(log=calls, case=case.format(log=calls, ifname=IFNAME))
        proc, socket_path = isolated_helper(tool, script, os.path.join(TMP, f"isolated-state{len(LOGS) + 1}"))
        try:
            c = TunnelClient(socket_path, timeout=WAIT)
            c.request("subscribe")
            c.request("start", config=config(endpoint="192.0.2.1:51820", dns="10.66.0.1"))
            wait_for(lambda: os.path.exists(calls + ".running"), f"{name}: the helper runs it")
            if "hangs" in name:
                other = TunnelClient(socket_path, timeout=WAIT)
                check(other.request("stage")["stage"] == "prepare" and os.path.exists(calls + ".running"),
                      f"{name}: another client is answered meanwhile")
                other.close()
            err = c.wait_event(lambda e: e.get("event") == "error", WAIT * 2)
            c.wait_stage("no_connection", WAIT)
            check(words.format(ifname=IFNAME) in err["error"], f"{name}: the start fails and says why ({err['error']})")
            want = [line.format(ifname=IFNAME) for line in expected]
            wait_for(lambda: open(calls).read().splitlines()[:len(want)] == want,
                     f"{name}: what was set is taken back {want}")
            check(True, f"{name}: what was set is taken back {open(calls).read().splitlines()}")
            c.close()
        finally:
            end(proc)


def resolver_handed_back_on_stop_and_exit():
    """A working resolvectl: the link is handed back at a stop, and at SIGTERM before the helper exits."""
    for ending in ("stop", "SIGTERM"):
        calls = os.path.join(TMP, f"calls{len(LOGS) + 1}")
        script = FAKE_RESOLVECTL.format(log=calls, case="")
        proc, socket_path = isolated_helper("resolvectl", script, os.path.join(TMP, f"isolated-state{len(LOGS) + 1}"))
        try:
            c = TunnelClient(socket_path, timeout=WAIT)
            c.request("subscribe")
            c.request("start", config=config(endpoint="192.0.2.1:51820", dns="10.66.0.1"))
            c.wait_stage("connecting", WAIT)
            if ending == "stop":
                c.request("stop")
            else:
                proc.send_signal(signal.SIGTERM)
                check(proc.wait(WAIT) == 0, "the helper exits on SIGTERM")
            want = f"revert {IFNAME}"
            wait_for(lambda: open(calls).read().splitlines()[-1:] == [want],
                     f"{ending}: resolved gets the link back {open(calls).read().splitlines()}")
            check(True, f"{ending}: resolved gets the link back")
            c.close()
        finally:
            end(proc)


def teardown_is_quiet():
    """No helper's wireguard-go complained while its device was taken away."""
    noisy = [p for p in LOGS if "Failed to load updated MTU" in open(p, errors="replace").read()]
    check(not noisy, f"wireguard-go reads no MTU of a vanished device on disconnect {noisy}")


def main():
    foreign_routes_and_rules_stay()
    failed_starts_leave_no_interface()
    server_on_the_dns_port()
    resolver_programs_never_hold_up_the_helper()
    resolver_handed_back_on_stop_and_exit()
    teardown_is_quiet()
    print("all network-change checks passed")


if __name__ == "__main__":
    main()
