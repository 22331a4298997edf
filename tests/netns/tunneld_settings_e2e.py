#!/usr/bin/env python3
"""The owner's choices kept by merlon-tunneld: local network, always require the VPN,
connect at start-up.

Started by run_tunneld_e2e.sh (namespaces, WireGuard server and client keys ready).
Each helper runs in the client namespace with a boot id file of the test's own, so
that a new boot is a new id there plus the nft table gone (the kernel's tables end
with a boot). A TCP listener in the gateway stands for the sign-in host; another
one beside it for everything else. One line per check; the first failure ends the run.
"""

import os
import signal
import socket
import subprocess

from tunneld_hostile_e2e import (GATEWAY, NS, TMP, WAIT, Helper, check, config, run)  # noqa: E402
from tunneld_client import RequestError, TunnelClient
from harness import wait_until

SERVER = os.environ.get("WG_SERVER_TUNNEL_ADDR", "10.66.0.1")
LAN = "10.201.1.1"  # the gateway, on the client's own link
AUTH_NAME = "auth.merlon-test.invalid"
AUTH_PORT, OTHER_PORT = 18443, 18444
HOSTS = f"/etc/netns/{NS}/hosts"
BLOCKED_LIFT = ["connect", "disable_always_require"]


def ping(addr):
    return run("ip", "netns", "exec", NS, "ping", "-c", "1", "-W", "2", addr).returncode == 0


def tcp(port):
    """Whether a TCP connection from the client to the gateway's listener on `port` opens."""
    probe = (f"import socket\ns=socket.socket()\ns.settimeout(5)\n"
             f"try:\n s.connect(('{LAN}',{port}))\nexcept OSError:\n raise SystemExit(1)\n")
    return run("ip", "netns", "exec", NS, "/usr/bin/python3", "-c", probe).returncode == 0


def table_present():
    return run("ip", "netns", "exec", NS, "nft", "list", "table", "inet", "merlon").returncode == 0


def reboot_kernel_side(boot_file, n):
    """What a reboot does to what the test looks at: the nft table gone, a new boot id."""
    run("ip", "netns", "exec", NS, "nft", "delete", "table", "inet", "merlon")
    run("ip", "-n", NS, "link", "del", os.environ["TUNNELD_IFNAME"])
    with open(boot_file, "w") as f:
        f.write(f"6f1d2c3b-0000-4000-8000-{n:012d}\n")


def listeners():
    """The sign-in host and another service beside it, in the gateway namespace."""
    code = ("import socket,select\nls=[]\n"
            f"for p in ({AUTH_PORT},{OTHER_PORT}):\n"
            f" s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('{LAN}',p));"
            "s.listen(16);ls.append(s)\nprint('ready',flush=True)\n"
            "while True:\n for s in select.select(ls,[],[])[0]:\n  s.accept()[0].close()\n")
    proc = subprocess.Popen(["ip", "netns", "exec", GATEWAY, "/usr/bin/python3", "-c", code], stdout=subprocess.PIPE)
    check(proc.stdout.readline().strip() == b"ready", "the stand-in hosts listen in the gateway")
    return proc


def new_helper(state, boot_file):
    return Helper("--boot-id-file", boot_file, state_dir=state)


def blocked_for_always_require(c):
    st = c.request("stage")
    return st.get("reason") == "always_require" and st.get("lift") == BLOCKED_LIFT


def settings_calls_are_checked():
    boot = os.path.join(TMP, "boot-checked")
    reboot_kernel_side(boot, 1)
    h = new_helper(os.path.join(TMP, "settings-checked"), boot)
    try:
        c = h.client()
        s = c.request("settings")["settings"]
        check(s == {"allow_lan": False, "always_require": False, "connect_at_startup": False,
                    "always_require_hosts": [], "pinned": [], "pinned_hosts": {}},
              f"every setting is off at first: {s}")
        hostile = [{"allow_lan": 1}, {"always_require": "yes"}, {"connect_at_startup": None},
                   {"always_require": True, "always_require_hosts": "auth.example"},
                   {"always_require": True, "always_require_hosts": [f"h{i}.example" for i in range(9)]},
                   {"always_require": True, "always_require_hosts": ["https://auth.example/"]},
                   {"always_require": True, "always_require_hosts": ["1.2.3.4 tcp dport 22 accept"]},
                   {"always_require": True, "always_require_hosts": [{"host": "auth.example"}]},
                   {"always_require": True, "always_require_hosts": ["nothing.merlon-test.invalid"]},
                   {"always_require": True, "always_require_hosts": ["a" * 300]}]
        for fields in hostile:
            try:
                c.request("set_settings", **fields)
                check(False, f"refused: {fields}")
            except RequestError as e:
                check(not c.request("settings")["settings"]["always_require"] and not table_present(),
                      f"refused and nothing changed: {str(fields)[:70]} ({str(e)[:90]})")
        check(not os.path.exists(os.path.join(h.state_dir, "settings.json")), "and nothing was written")
        # Unknown fields are not kept; known ones are, and a second helper on the same folder reads them.
        r = c.request("set_settings", connect_at_startup=True, owner="root", allow_lan=False)
        check(r["settings"]["connect_at_startup"] and "owner" not in r["settings"], "a known field is kept, others not")
    finally:
        h.stop()

    # Someone outside the helper's users: refused before anything it sends is read.
    other = Helper("--deny-root", state_dir=os.path.join(TMP, "settings-refused"))
    try:
        c = TunnelClient(other.socket)
        c.send_raw(b'{"id":1,"op":"set_settings","always_require":true}\n')
        reply = c.read_message(WAIT)
        check(reply and not reply["ok"] and "Permission denied" in reply["error"],
              f"a user who is not a member may not change the settings: {reply}")
        check(not os.path.exists(os.path.join(other.state_dir, "settings.json")) and not table_present(),
              "and nothing changed")
    finally:
        other.stop()


def always_require():
    # The namespace's own hosts file names the sign-in host (ip netns exec puts it over /etc/hosts).
    os.makedirs(os.path.dirname(HOSTS), exist_ok=True)
    with open(HOSTS, "w") as f:
        f.write(f"127.0.0.1 localhost\n{LAN} {AUTH_NAME}\n")
    stand_ins = listeners()
    state = os.path.join(TMP, "settings-always")
    boot = os.path.join(TMP, "boot-always")
    reboot_kernel_side(boot, 1)
    h = new_helper(state, boot)
    try:
        c = h.client()
        check(ping(LAN) and tcp(OTHER_PORT), "before the setting the LAN and its services are reached")
        r = c.request("set_settings", always_require=True, always_require_hosts=[f"{AUTH_NAME}:{AUTH_PORT}"])
        check(r["settings"]["pinned"] == [f"{LAN}:{AUTH_PORT}"],
              f"the sign-in host is resolved and pinned as the setting is applied: {r['settings']['pinned']}")
        check(r["settings"]["pinned_hosts"] == {f"{AUTH_NAME}:{AUTH_PORT}": [f"{LAN}:{AUTH_PORT}"]},
              f"the reply says which host each address is for: {r['settings']['pinned_hosts']}")
        ev = c.wait_event(lambda e: e.get("event") == "blocked", WAIT)
        check(ev.get("reason") == "always_require" and "always require the VPN" in ev["message"]
              and "off" in ev["message"], f"subscribers hear why traffic is blocked and how to lift it: {ev['message']}")
        check(blocked_for_always_require(c), "the stage says so too, with what lifts it")
        check(table_present() and not ping(LAN) and not tcp(OTHER_PORT),
              "with no tunnel up, traffic is blocked")
        check(tcp(AUTH_PORT), "except the pinned sign-in host")

        c.request("start", config=config("0.0.0.0/0, ::/0"))
        c.wait_stage("connected", WAIT)
        check(ping(SERVER) and not blocked_for_always_require(c), "a tunnel carries traffic and lifts that block")
        c.request("stop")
        check(wait_until(lambda: blocked_for_always_require(c), WAIT), "after a disconnect traffic is blocked again")
        check(table_present() and not ping(LAN) and tcp(AUTH_PORT), "with the sign-in host still reachable")

        h.proc.send_signal(signal.SIGTERM)
        check(h.proc.wait(WAIT) == 0, "the service stops")
        h.stop()
        check(table_present() and not ping(LAN) and not tcp(OTHER_PORT) and tcp(AUTH_PORT),
              "while the service is stopped traffic is blocked, the sign-in host reachable")

        h = new_helper(state, boot)
        c = h.client()
        check(wait_until(lambda: blocked_for_always_require(c), WAIT), "a restarted helper blocks again by itself")
        check(c.request("settings")["settings"] == r["settings"], "the settings survived the restart")

        reboot_kernel_side(boot, 2)
        check(ping(LAN), "(a boot starts with no table)")
        h.kill9()
        h.stop()
        h = new_helper(state, boot)
        c = h.client()
        check(wait_until(lambda: blocked_for_always_require(c), WAIT) and not ping(LAN) and tcp(AUTH_PORT),
              "at boot, before anyone signs in, traffic is blocked but for the sign-in host")

        c.request("start", config=config("0.0.0.0/0, ::/0"))
        c.wait_stage("connected", WAIT)
        h.kill9()
        h.stop()
        check(table_present() and not ping(LAN) and not ping(SERVER), "after a crash traffic stays blocked")
        reboot_kernel_side(boot, 3)
        h = new_helper(state, boot)
        c = h.client()
        if c.request("stage")["stage"] != "connected":
            c.wait_stage("connected", WAIT)
        check(ping(SERVER), "at boot the kept tunnel comes back, as the setting requires")

        r = c.request("set_settings", always_require=False)
        check(not r["settings"]["always_require"] and r["settings"]["pinned"] == []
              and r["settings"]["pinned_hosts"] == {}, "the setting is turned off")
        c.request("stop")
        check(wait_until(lambda: not table_present(), WAIT) and ping(LAN) and tcp(OTHER_PORT),
              "with it off a disconnect leaves the machine online")
        check(c.request("stage").get("reason") is None, "and nothing says blocked")

        c.request("set_settings", always_require=True)
        check(wait_until(lambda: blocked_for_always_require(c), WAIT) and not ping(LAN), "turned on again: blocked")
        c.request("set_settings", always_require=False)
        check(wait_until(lambda: not table_present(), WAIT) and ping(LAN) and c.request("stage").get("blocked") is None,
              "turning it off lifts the block at once")
    finally:
        h.stop()
        stand_ins.kill()
        stand_ins.wait()
        os.remove(HOSTS)


def connect_at_startup_and_local_network():
    state = os.path.join(TMP, "settings-startup")
    boot = os.path.join(TMP, "boot-startup")
    reboot_kernel_side(boot, 1)
    h = new_helper(state, boot)
    try:
        c = h.client()
        c.request("start", config=config("0.0.0.0/0, ::/0"))
        c.wait_stage("connected", WAIT)
        check(not ping(LAN), "a full tunnel keeps the LAN out of reach by default")
        c.request("set_settings", allow_lan=True)
        check(wait_until(lambda: ping(LAN), WAIT) and ping(SERVER), "with the local network allowed the LAN answers, "
              "the tunnel still carries the rest")
        c.request("set_settings", allow_lan=False)
        check(wait_until(lambda: not ping(LAN), WAIT), "and not again once it is off")

        h.proc.send_signal(signal.SIGTERM)
        h.proc.wait(WAIT)
        h.stop()
        reboot_kernel_side(boot, 2)
        h = new_helper(state, boot)
        c = h.client()
        check(wait_until(lambda: "is not brought back at boot" in h.text(), WAIT), "with the setting off, at boot "
              "the last tunnel is not brought back")
        check(c.request("stage")["stage"] is None and not table_present() and ping(LAN),
              "and the machine is online without it")
        check(not os.path.exists(os.path.join(state, "tunnel.conf")), "the kept tunnel is forgotten")
        h.proc.send_signal(signal.SIGTERM)
        h.proc.wait(WAIT)
        h.stop()
        h = new_helper(state, boot)
        c = h.client()
        check(c.request("stage")["stage"] is None, "so a restart later in that boot does not bring it back either")

        r = c.request("set_settings", connect_at_startup=True, allow_lan=True)["settings"]
        check(r["connect_at_startup"] and r["allow_lan"], "connect at start-up and the local network are on")
        c.request("start", config=config("0.0.0.0/0, ::/0"))
        c.wait_stage("connected", WAIT)
        h.proc.send_signal(signal.SIGTERM)
        h.proc.wait(WAIT)
        h.stop()
        reboot_kernel_side(boot, 3)
        h = new_helper(state, boot)
        c = h.client()
        if c.request("stage")["stage"] != "connected":
            c.wait_stage("connected", WAIT)
        check(ping(SERVER), "with connect at start-up on, the tunnel comes back at boot")
        check(ping(LAN), "and the local network setting holds across the reboot")
        c.request("stop")
    finally:
        h.stop()


def main():
    settings_calls_are_checked()
    always_require()
    connect_at_startup_and_local_network()
    print("all settings checks passed")


if __name__ == "__main__":
    main()
