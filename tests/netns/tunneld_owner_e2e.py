#!/usr/bin/env python3
"""Whose tunnel it is: the helper records who started it (from the socket's credentials).

Started by run_tunneld_e2e.sh (namespaces, WireGuard server and client keys ready). The user
nobody and root share one helper. A stop "if_owner" (what a sign-out sends) stops only the
asker's own tunnel; a user who stops or replaces another's is told whose it was; the owner
survives a restart of the helper with the kept tunnel.
"""

import json
import os
import pwd

from tunneld_hostile_e2e import (TMP, WAIT, Helper, check, config, run)  # noqa: E402
from tunneld_client import RequestError

NOBODY = pwd.getpwnam("nobody").pw_uid
# The protocol client lives beside the test harness; the user nobody imports it from there.
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed")


def as_nobody(socket_path, *requests):
    """The replies to `requests` ((op, fields) pairs) sent by the user nobody on one connection."""
    code = ("import json, sys; sys.path.insert(0, sys.argv[1]); import tunneld_client as t\n"
            "c = t.TunnelClient(sys.argv[2])\n"
            "for op, fields in json.loads(sys.argv[3]):\n"
            "    try:\n"
            "        print(json.dumps(c.request(op, **fields)), flush=True)\n"
            "    except t.RequestError as e:\n"
            "        print(json.dumps(e.reply), flush=True)\n")
    r = run("runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", code, HERE, socket_path,
            json.dumps([list(x) for x in requests]))
    check(r.returncode == 0, f"nobody's client ran ({r.stderr.strip()})")
    return [json.loads(line) for line in r.stdout.splitlines()]


def owner_of(reply):
    return (reply.get("owner") or {}).get("uid")


def main():
    state = os.path.join(TMP, "owner-state")
    h = Helper("--allow-uid", str(NOBODY), state_dir=state)
    try:
        os.chmod(os.path.dirname(h.socket), 0o755)
        full = config("0.0.0.0/0, ::/0")
        [started] = as_nobody(h.socket, ("start", {"config": full}))
        check(started.get("ok") and "previous_owner" not in started, f"nobody starts a tunnel ({started})")
        c = h.client()
        if c.request("stage")["stage"] != "connected":
            c.wait_stage("connected", WAIT)
        reply = c.request("stage")
        check(owner_of(reply) == NOBODY and reply["owner"].get("name") == "nobody",
              f"the stage names who started it ({reply.get('owner')})")

        reply = c.request("stop", if_owner=True)
        check(reply.get("stopped") is False and owner_of(reply) == NOBODY,
              f"root's sign-out leaves nobody's tunnel running and says whose it is ({reply})")
        check(c.request("stage")["stage"] == "connected", "the tunnel is still up")

        # The owner is kept with the tunnel across a restart of the helper.
        h.kill9()
        h.stop()
        h = Helper("--allow-uid", str(NOBODY), state_dir=state)
        c = h.client()
        if c.request("stage")["stage"] != "connected":
            c.wait_stage("connected", WAIT)
        check(owner_of(c.request("stage")) == NOBODY, "after a restart the kept tunnel is still nobody's")

        reply = c.request("start", config=full.replace("PersistentKeepalive = 25", "PersistentKeepalive = 24"))
        check(owner_of({"owner": reply.get("previous_owner")}) == NOBODY,
              f"root replacing nobody's tunnel is told whose it was ({reply})")
        c.wait_stage("connected", WAIT)
        check(owner_of(c.request("stage")) == 0, "the new tunnel is root's")
        [signout, stage] = as_nobody(h.socket, ("stop", {"if_owner": True}), ("stage", {}))
        check(signout.get("stopped") is False and owner_of(signout) == 0 and stage.get("stage") == "connected",
              f"nobody's sign-out leaves root's tunnel ({signout})")
        [stopped] = as_nobody(h.socket, ("stop", {}))
        check(stopped.get("stopped") is True and (stopped.get("previous_owner") or {}).get("uid") == 0,
              f"nobody stopping root's tunnel is told whose it was ({stopped})")

        [started, signout, stage] = as_nobody(h.socket, ("start", {"config": full}), ("stop", {"if_owner": True}),
                                              ("stage", {}))
        check(signout.get("stopped") is True and "previous_owner" not in signout and "owner" not in stage,
              f"a sign-out stops its own user's tunnel ({signout}, {stage})")
        try:
            reply = c.request("stop", if_owner="yes")
        except RequestError as e:
            reply = e.reply
        check(reply.get("ok") is False, f"a malformed if_owner is refused ({reply})")
    finally:
        h.stop()
    print("all owner checks passed")


if __name__ == "__main__":
    main()
