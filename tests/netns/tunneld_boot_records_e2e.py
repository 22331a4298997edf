#!/usr/bin/env python3
"""Records that name interfaces are not replayed across boots, nor onto another interface.

Started by run_tunneld_e2e.sh (namespaces, WireGuard server and client keys ready). A split
tunnel displaces a static route of the namespace (10.99.0.0/16 via the gateway); the helper is
killed, which takes the tunnel's route and leaves the displaced one recorded. The kept tunnel is
dropped, so the next helper only recovers. Each row edits the record as another boot or another
interface would have left it, and says whether the next helper may put the route back.
"""

import json
import os

from tunneld_hostile_e2e import (NS, TMP, WAIT, Helper, check, config, run)  # noqa: E402

STATIC = ["10.99.0.0/16", "via", "10.201.1.1"]


def route_present():
    return "10.99.0.0/16" in run("ip", "-n", NS, "-4", "route", "show", "10.99.0.0/16").stdout


def from_earlier_boot(state):
    for name in ("displaced_routes", "interface"):
        state["records"][name]["boot"] = "00000000-0000-0000-0000-000000000000"


def through_another_interface(state):
    for route in state["records"]["displaced_routes"]["routes"]:
        route["ifname"] = "eth9"


# name, how the record is edited, whether the route comes back
ROWS = [
    ("recorded in this boot, through the same interface", lambda state: None, True),
    ("recorded in an earlier boot", from_earlier_boot, False),
    ("its interface index now belongs to another interface", through_another_interface, False),
]


def main():
    for n, (name, edit, restored) in enumerate(ROWS):
        run("ip", "-n", NS, "route", "add", *STATIC)
        state_dir = os.path.join(TMP, f"boot-state{n}")
        h = Helper(state_dir=state_dir)
        try:
            c = h.client()
            c.request("start", config=config("10.66.0.0/24, 10.99.0.0/16"))
            c.wait_stage("connected", WAIT)
            h.kill9()
        finally:
            h.stop()
        os.remove(os.path.join(state_dir, "tunnel.conf"))
        path = os.path.join(state_dir, "state.json")
        with open(path) as f:
            state = json.load(f)
        check(state["records"]["displaced_routes"].get("boot") and
              state["records"]["displaced_routes"]["routes"][0].get("ifname") == "veth0",
              f"{name}: the record names the boot and the interface ({state['records']['displaced_routes']})")
        edit(state)
        with open(path, "w") as f:
            json.dump(state, f)
        check(not route_present(), f"{name}: the killed tunnel took the route with it")
        h = Helper(state_dir=state_dir)
        try:
            check(route_present() == restored,
                  f"{name}: the next helper {'puts the route back' if restored else 'does not replay it'}")
            with open(path) as f:
                left = json.load(f)["records"]
            check("displaced_routes" not in left and "interface" not in left, f"{name}: the record is gone ({left})")
        finally:
            h.stop()
        run("ip", "-n", NS, "route", "del", "10.99.0.0/16")
    print("all boot record checks passed")


if __name__ == "__main__":
    main()
