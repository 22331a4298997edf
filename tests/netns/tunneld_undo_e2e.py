#!/usr/bin/env python3
"""merlon-tunneld --undo-all, the package removal's undo, after each way a helper can be left.

Started by run_tunneld_e2e.sh (namespaces, WireGuard server and client keys ready). For each
row a full tunnel is connected with a resolver file of the namespace's own, the helper is left
as the row says, then `--undo-all` runs on its state folder. Afterwards the namespace must be
as it was before the helper ever ran (links, routes and rules of both families, the nft
ruleset, the resolver file) and the kept tunnel forgotten: a later helper brings nothing back.
"""

import os
import signal

from tunneld_hostile_e2e import (BIN, IFNAME, NS, TMP, WAIT, Helper, check, config, run)  # noqa: E402
from tunneld_client import TunnelClient

GATEWAY_ADDR = "10.201.1.1"
FOREIGN_RULE = "from 192.0.2.77 lookup main priority 32764"


def machine_state(resolv_dir):
    """What of the namespace's network the helper may have touched, as text to compare."""
    def out(*args):
        return run("ip", "-n", NS, *args).stdout
    with open(os.path.join(resolv_dir, "resolv.conf")) as f:
        resolver = f.read()
    return {
        "links": out("-o", "link", "show").replace("state UNKNOWN", "").splitlines(),
        "routes4": out("-4", "route", "show", "table", "all"),
        # The kernel adds a link's own link-local address once its duplicate detection ends,
        # whenever that is: not ours either way.
        "routes6": "".join(line for line in out("-6", "route", "show", "table", "all").splitlines(True)
                           if not line.startswith("local fe80::")),
        "rules4": out("-4", "rule", "show"),
        "rules6": out("-6", "rule", "show"),
        "nft": run("ip", "netns", "exec", NS, "nft", "list", "ruleset").stdout,
        "resolv.conf": resolver,
    }


def differences(before, after):
    return [key for key in before if before[key] != after[key]]


def undo(state, *extra):
    # With the options the helper ran with (its names, its resolver folder); the socket's folder
    # is the test's, so the published state beside it is the one removed.
    return run("ip", "netns", "exec", NS, BIN, "--undo-all", "--state-dir", state, "--ifname", IFNAME,
               "--socket", os.path.join(TMP, "undo-socket", "tunneld.sock"), *extra)


def ping(addr):
    return run("ip", "netns", "exec", NS, "ping", "-c", "1", "-W", "2", addr).returncode == 0


def leave_killed(h):
    h.kill9()
    h.stop()


def leave_stopped(h):
    # SIGTERM outside a service manager: the protection and the kept tunnel stay, as for a restart.
    h.proc.send_signal(signal.SIGTERM)
    h.proc.wait(WAIT)
    h.stop()


def leave_killed_mid_start(h):
    c = h.client()
    c.request("start", config=config("0.0.0.0/0, ::/0", endpoint="192.0.2.99:51820"))
    c.wait_event(lambda e: e.get("stage") == "connecting", WAIT)
    h.kill9()
    h.stop()


# name, how the helper is left
ROWS = [
    ("killed with a full tunnel up", leave_killed),
    ("ended by SIGTERM with a full tunnel up", leave_stopped),
    ("killed while a replacing start waits for its handshake", leave_killed_mid_start),
]


def undo_after(n, name, leave):
    state = os.path.join(TMP, f"undo-state{n}")
    resolv_dir = os.path.join(TMP, f"undo-resolv{n}")
    os.makedirs(resolv_dir)
    with open(os.path.join(resolv_dir, "resolv.conf"), "w") as f:
        f.write("# the namespace's own\nnameserver 192.0.2.53\n")
    # A rule of another program that looks like the tunnel's: it must stay.
    run("ip", "-n", NS, "-4", "rule", "add", *FOREIGN_RULE.split())
    before = machine_state(resolv_dir)
    h = Helper("--resolv-dir", resolv_dir, state_dir=state)
    try:
        c = h.client()
        c.request("start", config=config("0.0.0.0/0, ::/0", dns="10.66.0.1"))
        c.wait_stage("connected", WAIT)
        c.close()
        check(differences(before, machine_state(resolv_dir)), f"{name}: the tunnel changed the namespace")
        leave(h)
    finally:
        h.stop()
    check(not ping(GATEWAY_ADDR), f"{name}: left alone, the protection holds traffic")
    r = undo(state, "--resolv-dir", resolv_dir)
    check(r.returncode == 0, f"{name}: --undo-all succeeds (exit {r.returncode}: {r.stderr.strip()})")
    after = machine_state(resolv_dir)
    for key in differences(before, after):
        print(f"{name}: {key} before:\n{before[key]}\n{key} after:\n{after[key]}", flush=True)
    check(not differences(before, after),
          f"{name}: nothing of the helper's is left and nothing else is lost "
          f"(differs: {differences(before, after)}; {r.stdout.strip()!r})")
    check(not os.path.exists(os.path.join(state, "tunnel.conf")), f"{name}: the kept tunnel is forgotten")
    check(ping(GATEWAY_ADDR), f"{name}: traffic flows as without the tunnel")
    h = Helper("--resolv-dir", resolv_dir, state_dir=state)
    try:
        reply = TunnelClient(h.socket).request("stage")
        check(reply["stage"] is None and "blocked" not in reply and before == machine_state(resolv_dir),
              f"{name}: a later helper brings nothing back ({reply})")
    finally:
        h.stop()
    run("ip", "-n", NS, "-4", "rule", "del", *FOREIGN_RULE.split())


def refused_beside_a_live_helper():
    """The undo never runs beside a helper: it would undo what that helper is doing."""
    state = os.path.join(TMP, "undo-live-state")
    h = Helper(state_dir=state)
    try:
        c = h.client()
        c.request("start", config=config("0.0.0.0/0"))
        c.wait_stage("connected", WAIT)
        r = undo(state)
        check(r.returncode == 2 and "in use" in r.stderr,
              f"beside a live helper --undo-all refuses (exit {r.returncode}: {r.stderr.strip()})")
        check(c.request("stage")["stage"] == "connected" and os.path.exists(os.path.join(state, "tunnel.conf")),
              "and that helper's tunnel is untouched")
        c.request("stop")
    finally:
        h.stop()
    check(undo(state).returncode == 0, "with nothing recorded the undo succeeds and does nothing")


def main():
    for n, (name, leave) in enumerate(ROWS):
        undo_after(n, name, leave)
    refused_beside_a_live_helper()
    print("all undo checks passed")


if __name__ == "__main__":
    main()
