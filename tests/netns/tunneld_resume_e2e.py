#!/usr/bin/env python3
"""After a resume the helper reaches its server at once, not at WireGuard's next timer.

Started by run_tunneld_e2e.sh (which makes the namespaces and the WireGuard server). A fake
logind on a private system bus tells the helper of the sleep and the resume. While "asleep",
the server forgets the client's session keys, as a server does long before a night is over;
the client's wireguard-go, whose clock stood still, would keep using them.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The beds' shared modules (testbed/: the protocol client, the helper process, the harness).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
from harness import check, check_within as wait_until  # noqa: E402
from tunneld_client import TunnelClient, make_config  # noqa: E402

ENV = os.environ
NS = ENV["NETNS_CLIENT"]
SERVER_NS = ENV["NETNS_SERVER"]
SERVER_IF = ENV["WG_SERVER_IF"]
CLIENT_KEY = ENV["WG_CLIENT_PUBLIC_KEY"]
FAKE_LOGIND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "fake_logind.py")
# WireGuard's own retry after unanswered data; a resume handled by the helper beats it by far.
WIREGUARD_RETRY = 15.0


def ping(addr):
    return subprocess.run(["ip", "netns", "exec", NS, "ping", "-c", "1", "-W", "2", addr],
                          capture_output=True).returncode == 0


def stages_until(client, final):
    client.wait_event(lambda e: e.get("event") == "stage" and e["stage"] == final, 20.0)


def server_handshake():
    """The server's latest handshake with the client (Unix seconds; 0: none)."""
    out = subprocess.run(["ip", "netns", "exec", SERVER_NS, "wg", "show", SERVER_IF, "latest-handshakes"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        key, _, when = line.partition("\t")
        if key == CLIENT_KEY:
            return int(when)
    return 0


def server_forgets_the_session():
    wg = ["ip", "netns", "exec", SERVER_NS, "wg", "set", SERVER_IF, "peer", CLIENT_KEY]
    subprocess.run(wg + ["remove"], check=True)
    subprocess.run(wg + ["allowed-ips", "10.66.0.2/32,fd66::2/128"], check=True)


class FakeLogind:
    def __init__(self, bus_dir):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_LOGIND, bus_dir], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        check(first.startswith("address ") and self.proc.stdout.readline().strip() == "ready",
              "fake logind on a private system bus")
        self.address = first[len("address "):]

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        check(self.proc.stdout.readline().strip() == f"sent {command}", f"logind says {command}")

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    tmp = ENV["NETNS_TMPDIR"]
    bus_dir = os.path.join(tmp, "system-bus")
    os.mkdir(bus_dir)
    logind = FakeLogind(bus_dir)
    socket_path = os.path.join(tmp, "resume", "tunneld.sock")
    log = open(os.path.join(tmp, "tunneld-resume.log"), "w")
    env = dict(ENV, DBUS_SYSTEM_BUS_ADDRESS=logind.address)
    helper = subprocess.Popen(["ip", "netns", "exec", NS, ENV["TUNNELD_BIN"], "--socket", socket_path,
                               "--ifname", ENV["TUNNELD_IFNAME"], "--state-dir", os.path.join(tmp, "state-resume")],
                              stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        wait_until(lambda: os.path.exists(socket_path), 20, "the helper listens")
        c = TunnelClient(socket_path)
        c.request("subscribe")
        c.request("start", provider="p", server="s",
                  config=make_config(ENV["WG_CLIENT_PRIVATE_KEY"], ENV["WG_SERVER_PUBLIC_KEY"],
                                     ENV["WG_SERVER_ENDPOINT"], "10.66.0.0/24"))
        stages_until(c, "connected")
        check(ping(ENV["WG_SERVER_TUNNEL_ADDR"]), "the server answers before the sleep")

        logind.send("sleep")
        server_forgets_the_session()
        check(server_handshake() == 0, "the server has no session with the client any more")
        resumed_at = time.monotonic()
        logind.send("resume")
        wait_until(lambda: server_handshake() != 0, WIREGUARD_RETRY,
                   "a new handshake before WireGuard's own retry")
        print(f"   resume to first handshake: {time.monotonic() - resumed_at:.3f} s", flush=True)
        check(ping(ENV["WG_SERVER_TUNNEL_ADDR"]), "the server answers after the resume")
        check(c.request("stage")["stage"] == "connected", "still connected")
        c.request("stop")
        stages_until(c, "disconnected")
        c.close()
    finally:
        helper.terminate()
        try:
            helper.wait(10)
        except subprocess.TimeoutExpired:
            helper.kill()
            helper.wait()
        logind.close()
        log.close()
    print("all resume checks passed")


if __name__ == "__main__":
    main()
