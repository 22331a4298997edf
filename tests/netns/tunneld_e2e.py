#!/usr/bin/env python3
"""End-to-end checks of merlon-tunneld inside the namespaces of netns_lib.sh.

Started by run_tunneld_e2e.sh, which exports the test bed's variables. Each
check prints one line; the first failure stops the run with exit code 1.
"""

import hashlib
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The beds' shared modules (testbed/: the protocol client, the helper process, the harness).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
from harness import check  # noqa: E402
from tunneld_client import RequestError, TunnelClient, make_config  # noqa: E402
from tunneld_process import wait_until as wait_until_within  # noqa: E402

ENV = os.environ
NS = ENV["NETNS_CLIENT"]
IFNAME = ENV["TUNNELD_IFNAME"]
SOCKET = ENV["TUNNELD_SOCKET"]
REFUSE_SOCKET = ENV["TUNNELD_REFUSE_SOCKET"]
BIN = ENV["TUNNELD_BIN"]
SERVER_ADDR = ENV["WG_SERVER_TUNNEL_ADDR"]
BEHIND = ENV["BEHIND_HOST_ADDR"]
RESOLV = f"/etc/netns/{NS}/resolv.conf"
WAIT = 90.0  # generous: a loaded machine is slow, never wrong; conditions decide


def config(allowed_ips, **kw):
    return make_config(ENV["WG_CLIENT_PRIVATE_KEY"], ENV["WG_SERVER_PUBLIC_KEY"], ENV["WG_SERVER_ENDPOINT"],
                       allowed_ips, **kw)


SPLIT = config("10.66.0.0/24")
FULL = config("0.0.0.0/0, ::/0")


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def wait_until(predicate, timeout=WAIT):
    return wait_until_within(predicate, timeout)


def process_ended(pid):
    """True once pid has exited (gone, or a zombie its parent has not reaped yet). The leader of
    a threaded process reads as a zombie while its other threads are still ending, and their
    descriptors (the state folder's lock among them) are open until the last one has: only a
    zombie with no thread left counts."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        return zombie and len(os.listdir(f"/proc/{pid}/task")) <= 1
    except (FileNotFoundError, ProcessLookupError):
        return True


def ping(addr):
    return run("ip", "netns", "exec", NS, "ping", "-c", "1", "-W", "2", addr).returncode == 0


def stages_until(client, final):
    """Stage codes received up to and including `final`."""
    seen = []
    client.wait_event(lambda e: e.get("event") == "stage" and (seen.append(e["stage"]) or e["stage"] == final), WAIT)
    return seen


def leftovers():
    """What the tunnel left in the client namespace (empty list when clean)."""
    found = []
    if run("ip", "-n", NS, "link", "show", "dev", IFNAME).returncode == 0:
        found.append("interface")
    for fam in ("-4", "-6"):
        rules = run("ip", "-n", NS, fam, "rule", "show").stdout
        if "51820" in rules or "suppress_prefixlength" in rules:
            found.append(f"{fam} rules")
        if IFNAME in run("ip", "-n", NS, fam, "route", "show", "table", "all").stdout:
            found.append(f"{fam} routes")
    if os.path.exists(f"/var/run/wireguard/{IFNAME}.sock"):
        found.append("control socket")
    if os.path.exists(RESOLV):
        found.append("resolv.conf")
    return found


def network_left():
    """What a stop gives back before it answers: policy rules, routes, the resolver file. The
    device and wireguard-go's socket go after it, in the background."""
    return [x for x in leftovers() if x not in ("interface", "control socket")]


def settled_leftovers():
    """What is left once the device has had its time to go (tens of milliseconds)."""
    wait_until(lambda: leftovers() == [], WAIT)
    return leftovers()


def host_resolv_hash():
    with open("/etc/resolv.conf", "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def protocol_basics(c):
    check(c.request("hello", version=1)["version"] == 1, "hello answers version 1")
    try:
        c.request("hello", version=2)
        check(False, "an unknown protocol version is refused")
    except RequestError as e:
        check("version" in str(e), "an unknown protocol version is refused")
    try:
        c.request("frobnicate")
        check(False, "an unknown op is refused")
    except RequestError as e:
        check("Unknown op" in str(e), "an unknown op is refused")
    c.send_raw(b"{not json\n")
    msg = c.read_message(WAIT)
    check(msg == {"id": None, "ok": False, "error": "Request is not a JSON object."}, "bad JSON gets an error line")
    try:
        c.request("initialize", interface="../../x", vpn_name="Merlon-vpn", app_group="g")
        check(False, "a bad interface name is refused")
    except RequestError:
        check(True, "a bad interface name is refused")
    c.request("initialize", interface="wgmerlon", vpn_name="Merlon-vpn", app_group="group.com.varnel.merlonVpn")
    reply = c.request("stage")
    check(reply["stage"] is None and reply["interface"] == IFNAME, "fresh helper: no stage, --ifname wins")


def server_goes_quiet(c):
    """The server becomes unreachable under a connected tunnel, then comes back.

    The helper runs with short health thresholds (run_tunneld_e2e.sh); the gateway's link to
    the server going down is what a dead server looks like from the client.
    """
    c.request("start", provider="p", server="s", config=SPLIT)
    stages_until(c, "connected")
    gateway_link = ("ip", "-n", ENV["NETNS_GATEWAY"], "link", "set", "dev", "vs")
    try:
        run(*gateway_link, "down")
        check(not ping(SERVER_ADDR), "the server is unreachable")
        seen = stages_until(c, "reconnect")
        check(seen == ["reconnect"], f"sent traffic unanswered: stage reconnect {seen}")
        check(c.request("stage")["stage"] == "reconnect", "stage query says reconnect")
        check(run("ip", "-n", NS, "link", "show", "dev", IFNAME).returncode == 0,
              "the tunnel stays in place while reconnecting")
    finally:
        run(*gateway_link, "up")
    check(ping(SERVER_ADDR), "the server answers through the tunnel again")
    seen = stages_until(c, "connected")
    check(seen == ["connected"], f"the server answers: stage connected {seen}")
    c.request("stop")
    stages_until(c, "disconnected")
    check(network_left() == [], f"stop after reconnect gives the network back before it answers {network_left()}")
    check(settled_leftovers() == [], f"stop after reconnect leaves nothing behind {leftovers()}")


def wg_transfer():
    """The client tunnel's (received, sent) byte counters."""
    out = run("ip", "netns", "exec", NS, "wg", "show", IFNAME, "transfer").stdout.split()
    return (int(out[1]), int(out[2])) if len(out) >= 3 else (0, 0)


def one_way_outage(c):
    """One direction of the path to the server is cut at a time (nftables in the gateway).

    Cut towards the server, the server's own handshake initiations still reach the client for
    as long as its data goes unanswered; they must not read as a live server. Traffic keeps
    flowing through the cut, as a user's does, and `reconnect` must come within the health
    check's bound: the silence plus three intervals from the cut (the first interval may hold
    the server's last answer as well as the first unanswered packet, the next one starts the
    count, and the silence ends at the next reading).
    """
    client_addr, server_addr = "10.201.1.2", ENV["WG_SERVER_ENDPOINT"].split(":")[0]
    interval_s = int(ENV["TUNNELD_HEALTH_INTERVAL_MS"]) / 1000
    bound_s = int(ENV["TUNNELD_HEALTH_SILENCE_MS"]) / 1000 + 3 * interval_s
    for direction, saddr, daddr in (("towards the server", client_addr, server_addr),
                                    ("from the server", server_addr, client_addr)):
        c.request("start", provider="p", server="s", config=SPLIT)
        stages_until(c, "connected")
        check(ping(SERVER_ADDR), f"{direction}: the server answers before the cut")
        ruleset = ("table inet mvpn_oneway {\n chain forward {\n"
                   "  type filter hook forward priority 0; policy accept;\n"
                   f"  ip saddr {saddr} ip daddr {daddr} udp dport 1-65535 drop\n }}\n}}\n")
        r = subprocess.run(["ip", "netns", "exec", ENV["NETNS_GATEWAY"], "nft", "-f", "-"], input=ruleset,
                           capture_output=True, text=True)
        check(r.returncode == 0, f"{direction}: cut in the gateway ({r.stderr.strip()})")
        cut_at = time.monotonic()
        traffic = subprocess.Popen(["ip", "netns", "exec", NS, "ping", "-n", "-i", str(interval_s), "-w", "60",
                                    SERVER_ADDR], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            seen = stages_until(c, "reconnect")
            took = time.monotonic() - cut_at
            print(f"   {direction}: reconnect {took:.2f} s after the cut "
                  f"(bound {bound_s:.1f} s: silence + three intervals)", flush=True)
            check(seen == ["reconnect"], f"{direction}: stage reconnect {seen}")
            # The time is taken by this script on a machine that may be loaded. Without the
            # health check the cut would show only at WireGuard's own handshake, 15 s on.
            check(took <= bound_s + 1.5, f"{direction}: reconnect within the health check's bound "
                                         f"({took:.2f} s, bound {bound_s:.1f} s + 1.5 s for a loaded machine)")
            traffic.send_signal(signal.SIGINT)
            out = traffic.communicate(timeout=WAIT)[0]
            check(" 0 received" in out and "bytes from" not in out,
                  f"{direction}: nothing came back through the tunnel ({out.strip().splitlines()[-2:]})")
            if saddr == client_addr:
                server_initiations_are_no_answer(c, direction)
        finally:
            if traffic.poll() is None:
                traffic.kill()
                traffic.wait()
            run("ip", "netns", "exec", ENV["NETNS_GATEWAY"], "nft", "delete", "table", "inet", "mvpn_oneway")
        check(ping(SERVER_ADDR), f"{direction}: the server answers again once the cut is lifted")
        seen = stages_until(c, "connected")
        check(seen == ["connected"], f"{direction}: connected again {seen}")
        c.request("stop")
        stages_until(c, "disconnected")


def server_initiations_are_no_answer(c, direction):
    # Two of the server's initiations (one retry period apart) arrive: the helper has read its
    # counters many times since the first one.
    rx_at_cut = wg_transfer()[0]
    check(wait_until(lambda: wg_transfer()[0] >= rx_at_cut + 2 * 148, 60),
          f"{direction}: the server's handshake initiations reach the client")
    check(c.request("stage")["stage"] == "reconnect" and not [e for e in c.events if e.get("event") == "stage"],
          f"{direction}: the server's own initiations do not read as connected")


def main():
    resolv_before = host_resolv_hash()
    c = TunnelClient(SOCKET)
    watcher = TunnelClient(SOCKET)  # a second, independent subscriber
    protocol_basics(c)
    c.request("subscribe")
    watcher.request("subscribe")

    hooked = SPLIT.replace("[Peer]", "PostUp = touch /tmp/merlon-pwned\n\n[Peer]")
    try:
        c.request("start", provider="com.varnel.merlonVpn.WGExtension", server="10.201.2.2:51820", config=hooked)
        check(False, "a configuration with PostUp is refused")
    except RequestError as e:
        check("PostUp" in str(e) and "line 6" in str(e), f"a configuration with PostUp is refused ({e})")
    check(c.request("stage")["stage"] is None and leftovers() == [], "a refused start changes nothing")

    # Split tunnel.
    c.request("start", provider="com.varnel.merlonVpn.WGExtension", server=ENV["WG_SERVER_ENDPOINT"], config=SPLIT)
    seen = stages_until(c, "connected")
    check(seen == ["prepare", "connecting", "connected"], f"split tunnel stages {seen}")
    watcher.wait_stage("connected", WAIT)
    check(True, "the second subscriber sees connected too")
    check(c.request("stage")["stage"] == "connected", "stage query says connected")
    check(ping(SERVER_ADDR), "ping the server's tunnel address through the split tunnel")
    check(not ping(BEHIND), "the host behind the server is not reachable in the split tunnel")
    with open(RESOLV) as f:
        check("nameserver 10.66.0.1" in f.read(), "DNS written to the namespace's own resolv.conf")

    # Full tunnel replaces the running one.
    c.request("start", provider="p", server="s", config=FULL)
    seen = stages_until(c, "connected")
    check(seen == ["disconnecting", "disconnected", "prepare", "connecting", "connected"], f"restart stages {seen}")
    check(ping(BEHIND), "ping the host behind the server through the full tunnel")
    check(ping(SERVER_ADDR), "ping the server's tunnel address through the full tunnel")
    check(ping(ENV["WG_SERVER_TUNNEL_ADDR6"]), "ping the server's IPv6 tunnel address through the full tunnel")
    rules = run("ip", "-n", NS, "-4", "rule", "show").stdout
    check("not from all fwmark 0xca6c lookup 51820" in rules and "suppress_prefixlength 0" in rules,
          "full tunnel policy rules in place")

    c.request("stop")
    before_reply = [e["stage"] for e in c.events if e.get("event") == "stage"]
    check(before_reply == ["disconnecting", "disconnected"], f"stop is answered after its stages {before_reply}")
    seen = stages_until(c, "disconnected")
    check(seen == ["disconnecting", "disconnected"], f"stop stages {seen}")
    check(network_left() == [], f"stop gives the network back before it answers {network_left()}")
    check(settled_leftovers() == [], f"stop leaves nothing behind {leftovers()}")

    server_goes_quiet(c)
    one_way_outage(c)

    # wireguard-go killed under a connected tunnel.
    c.request("start", provider="p", server="s", config=SPLIT)
    stages_until(c, "connected")
    pid = c.request("stage")["pid"]
    os.kill(pid, signal.SIGKILL)
    err = c.wait_event(lambda e: e.get("event") == "error", WAIT)
    # Either the process exit or the loss of its interface may be noticed first.
    check("wireguard-go" in err["error"] or "disappeared" in err["error"],
          f"kill -9 of wireguard-go is reported: {err['error']}")
    c.wait_stage("no_connection", WAIT)
    check(True, "stage event no_connection after wireguard-go died")
    check(network_left() == [], f"the network is back when no_connection is told {network_left()}")
    check(settled_leftovers() == [], f"nothing left after wireguard-go died {leftovers()}")

    # The interface deleted under a connected full tunnel.
    c.request("start", provider="p", server="s", config=FULL)
    stages_until(c, "connected")
    run("ip", "-n", NS, "link", "del", "dev", IFNAME)
    c.wait_stage("no_connection", WAIT)
    check(True, "a vanished interface is reported as no_connection")
    check(settled_leftovers() == [], f"nothing left after the interface vanished {leftovers()}")

    # Credentials.
    refused = TunnelClient(REFUSE_SOCKET)
    msg = refused.read_message(WAIT)
    check(msg is not None and msg.get("ok") is False and "Permission denied" in msg.get("error", ""),
          "root is refused by a helper started with --deny-root")
    check(refused.read_message(WAIT) is None, "the refused connection is closed")
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed", "tunneld_client.py")
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(helper)!r}); import tunneld_client as t; "
            f"print(t.TunnelClient({REFUSE_SOCKET!r}).request('hello', version=1)['ok'])")
    r = run("runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", code)
    check(r.returncode == 0 and r.stdout.strip() == "True", f"an allowed uid is served ({r.stderr.strip()})")

    # Leftovers of a helper that was killed outright are removed by the next one.
    c.request("start", provider="p", server="s", config=FULL)
    stages_until(c, "connected")
    os.kill(int(ENV["TUNNELD_PID"]), signal.SIGKILL)
    c.close()
    watcher.close()
    check(wait_until(lambda: process_ended(ENV["TUNNELD_PID"])), "the helper is gone")
    check("-4 rules" in leftovers(), "a killed helper leaves its policy rules behind")
    new_socket = os.path.join(ENV["NETNS_TMPDIR"], "tunneld-restarted", "tunneld.sock")
    log = open(os.path.join(ENV["NETNS_TMPDIR"], "tunneld-restarted.log"), "w")
    proc = subprocess.Popen(["ip", "netns", "exec", NS, BIN, "--socket", new_socket, "--ifname", IFNAME,
                             "--state-dir", ENV["TUNNELD_STATE_DIR"]],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        check(wait_until(lambda: os.path.exists(new_socket) or proc.poll() is not None) and proc.poll() is None,
              "the next helper listens")
        c = TunnelClient(new_socket)
        c.request("subscribe")
        if c.request("stage")["stage"] != "connected":
            stages_until(c, "connected")
        # Stages read before the reply above belong to the tunnel brought back; the start below
        # is judged on its own.
        c.events.clear()
        check(ping(SERVER_ADDR), "the next helper brought the killed one's tunnel back")
        c.request("start", provider="p", server="s", config=SPLIT)
        stages_until(c, "connected")
        rules = run("ip", "-n", NS, "-4", "rule", "show").stdout
        check("51820" not in rules and ping(SERVER_ADDR), "the next start removed the old rules and works")
        proc.send_signal(signal.SIGTERM)
        seen = stages_until(c, "exiting")
        check(seen == ["disconnecting", "disconnected", "exiting"], f"SIGTERM tears down: {seen}")
        check(proc.wait(WAIT) == 0, "the helper exits cleanly on SIGTERM")
        check(leftovers() == [], f"nothing left after SIGTERM {leftovers()}")
        check(not os.path.exists(new_socket), "the helper removed its socket")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    check(host_resolv_hash() == resolv_before, "the machine's /etc/resolv.conf is unchanged")
    print("all tunnel helper checks passed")


if __name__ == "__main__":
    main()
