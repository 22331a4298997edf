#!/usr/bin/env python3
"""merlon-tunneld restarted under a connected tunnel, and started on records it cannot trust.

Started by run_tunneld_e2e.sh (namespaces, WireGuard server and client keys ready).
A restart that was not a user's stop (kill -9, SIGTERM as systemd's stop for an
upgrade) must bring the tunnel back by itself, with the leak protection holding
traffic meanwhile; a user's stop must end that for good. A state folder whose
records cannot be undone or were not written by the helper must never keep it
from listening, nor make it act outside what it owns.
"""

import json
import os
import signal
import stat
import subprocess

from tunneld_hostile_e2e import (NS, RESOLV, TMP, WAIT, Helper, check, config, run, stages_until)  # noqa: E402
from tunneld_client import TunnelClient

SERVER = os.environ.get("WG_SERVER_TUNNEL_ADDR", "10.66.0.1")
GATEWAY_ADDR = "10.201.1.1"


def ping(addr):
    return run("ip", "netns", "exec", NS, "ping", "-c", "1", "-W", "2", addr).returncode == 0


def table_present():
    return run("ip", "netns", "exec", NS, "nft", "list", "table", "inet", "merlon").returncode == 0


def wait_connected(h):
    """Subscribes, then waits for "connected" unless the helper is there already."""
    c = h.client()
    if c.request("stage")["stage"] != "connected":
        c.wait_stage("connected", WAIT)
    return c


def saved_config(state):
    return os.path.join(state, "tunnel.conf")


def restart_keeps_the_tunnel():
    state = os.path.join(TMP, "restart-state")
    resolv_dir = os.path.join(TMP, "restart-resolv")
    os.makedirs(resolv_dir)
    with open(os.path.join(resolv_dir, "resolv.conf"), "w") as f:
        f.write("nameserver 192.0.2.53\n")
    h = Helper("--resolv-dir", resolv_dir, state_dir=state)
    try:
        c = h.client()
        c.request("start", config=config("0.0.0.0/0, ::/0"))
        c.wait_stage("connected", WAIT)
        check(ping(SERVER), "a full tunnel carries traffic")
        st = os.lstat(saved_config(state))
        check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0
              and stat.S_IMODE(os.stat(state).st_mode) == 0o700,
              f"the started configuration is kept 0600 root in the 0700 state folder ({oct(st.st_mode)})")
        check("PrivateKey" not in h.text() and os.environ["WG_CLIENT_PRIVATE_KEY"] not in h.text(),
              "and no key reaches the log")
        c.close()

        for how in ("kill -9", "SIGTERM"):
            if how == "kill -9":
                h.kill9()
            else:
                h.proc.send_signal(signal.SIGTERM)
                check(h.proc.wait(WAIT) == 0, "SIGTERM: the helper tears down and exits 0")
            h.stop()
            check(table_present() and not ping(GATEWAY_ADDR) and not ping(SERVER),
                  f"{how}: while no helper runs the leak protection holds all traffic")
            h = Helper("--resolv-dir", resolv_dir, state_dir=state)
            if how == "kill -9":
                c = wait_connected(h)
            else:
                # A user connecting while the tunnel comes back, as after an upgrade: the same
                # configuration keeps that tunnel, and "connected" still follows the reply.
                c = h.client()
                pid = c.request("stage").get("pid")
                c.request("start", config=config("0.0.0.0/0, ::/0"))
                before_reply = [e["stage"] for e in c.events if e.get("event") == "stage"]
                c.events.clear()
                after_reply = stages_until(c, "connected")
                check("disconnecting" not in before_reply + after_reply
                      and c.request("stage").get("pid") == pid,
                      f"{how}: a start of the tunnel being brought back keeps it "
                      f"({before_reply} | {after_reply}, wireguard-go {pid})")
            check(ping(SERVER), f"{how}: the next helper brought the same tunnel back and traffic flows")
            check(not ping(GATEWAY_ADDR), f"{how}: and nothing leaks outside it")
            c.close()

        # The resolver folder vanished while a killed helper still recorded its
        # original: the next helper cannot put it back, says so, and serves.
        h.kill9()
        h.stop()
        subprocess.run(["rm", "-rf", resolv_dir], check=True)
        h = Helper("--resolv-dir", resolv_dir, state_dir=state)
        c = wait_connected(h)
        reply = c.request("stage")
        check(any("resolv.conf" in p for p in reply.get("unrecovered", [])),
              f"a record that cannot be undone is reported to clients: {reply.get('unrecovered')}")
        check("could not undo" in h.text(), "and to the log")

        c.request("stop")
        check(not table_present() and not os.path.exists(saved_config(state)),
              "a user's stop lifts the protection and forgets the tunnel")
        check(ping(GATEWAY_ADDR), "traffic flows again without the tunnel")
    finally:
        h.stop()
    h = Helper("--resolv-dir", resolv_dir, state_dir=state)
    try:
        reply = TunnelClient(h.socket).request("stage")
        check(reply["stage"] is None and "blocked" not in reply and not table_present(),
              f"after a user's stop, a restart brings nothing back ({reply})")
    finally:
        h.stop()


def unusable_saved_tunnel_is_reported():
    """A kept configuration the next helper cannot start: every client learns traffic is blocked."""
    state = os.path.join(TMP, "blocked-state")
    h = Helper(state_dir=state)
    c = h.client()
    c.request("start", config=config("0.0.0.0/0"))
    c.wait_stage("connected", WAIT)
    h.kill9()
    h.stop()
    with open(saved_config(state), "r+") as f:
        text = f.read()
        f.seek(0)
        f.write(text.replace("[Peer]", "PostUp = touch /tmp/owned\n[Peer]"))
    h = Helper(state_dir=state)
    try:
        c = TunnelClient(h.socket)
        reply = c.request("stage")
        check("disconnect to lift it" in reply.get("blocked", "") and table_present() and not ping(GATEWAY_ADDR),
              f"traffic stays blocked and clients are told how to lift it ({reply.get('blocked')})")
        c.request("stop")
        reply = c.request("stage")
        check("blocked" not in reply and not table_present() and ping(GATEWAY_ADDR), "a stop lifts it")
    finally:
        h.stop()


def write_state(state, files=None, records=None):
    os.makedirs(state, mode=0o700, exist_ok=True)
    with open(os.path.join(state, "state.json"), "w") as f:
        json.dump({"records": records or {}, "files": files or {}}, f)
    os.chmod(os.path.join(state, "state.json"), 0o600)


def b64(text):
    import base64
    return base64.b64encode(text.encode()).decode()


def untrusted_records_are_not_acted_on():
    """State snapshots the helper did not write: it starts, serves, and touches only what is its own."""
    victim = os.path.join(TMP, "victim.txt")
    planted = os.path.join(TMP, "planted-link")
    ours = "# written by merlon-tunneld for x\nnameserver 10.66.0.1\n"
    dhcp = "# written by dhclient\nnameserver 192.0.2.1\n"
    os.makedirs(os.path.dirname(RESOLV), exist_ok=True)
    cases = [
        # name, prepare(state), check() -> (ok, detail)
        ("a record to remove a file the helper never writes",
         lambda s: write_state(s, files={victim: {"existed": False}}),
         lambda: os.path.exists(victim)),
        ("a record to make a symlink where the helper never writes",
         lambda s: write_state(s, files={planted: {"existed": True, "symlink": "/etc/shadow"}}),
         lambda: not os.path.lexists(planted)),
        ("a record restoring the resolver file set-uid and writable by all",
         lambda s: (open(RESOLV, "w").write(ours),
                    write_state(s, files={RESOLV: {"existed": True, "mode": 0o4777, "data": b64("x\n")}})),
         lambda: stat.S_IMODE(os.stat(RESOLV).st_mode) & 0o4002 == 0),
        ("a resolver file DHCP rewrote after the crash",
         lambda s: (open(RESOLV, "w").write(dhcp),
                    write_state(s, files={RESOLV: {"existed": True, "mode": 0o644, "data": b64("nameserver 192.0.2.53\n")}})),
         lambda: open(RESOLV).read() == dhcp),
        ("a state file that is a FIFO",
         lambda s: (os.makedirs(s, mode=0o700), os.mkfifo(os.path.join(s, "state.json"), 0o600)),
         lambda: True),
        ("a state file that is a symlink to /dev/zero",
         lambda s: (os.makedirs(s, mode=0o700), os.symlink("/dev/zero", os.path.join(s, "state.json"))),
         lambda: True),
        ("a damaged state file",
         lambda s: (os.makedirs(s, mode=0o700), open(os.path.join(s, "state.json"), "w").write('{"records": ')),
         lambda: True),
    ]
    for n, (name, prepare, holds) in enumerate(cases):
        with open(victim, "w") as f:
            f.write("someone's file\n")
        state = os.path.join(TMP, f"untrusted-state{n}")
        prepare(state)
        h = Helper(state_dir=state)
        try:
            reply = TunnelClient(h.socket).request("stage")
            check(holds(), f"{name}: the helper serves ({reply.get('unrecovered', [])}) and leaves what is not its own")
        finally:
            h.stop()
    os.remove(RESOLV)


def main():
    restart_keeps_the_tunnel()
    unusable_saved_tunnel_is_reported()
    untrusted_records_are_not_acted_on()
    print("all restart and recovery checks passed")


if __name__ == "__main__":
    main()
