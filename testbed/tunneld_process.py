"""merlon-tunneld as the namespace tests run it: one process in a client namespace, ended by PID.

    h = TunneldProcess(ns, binary, socket_path, state_dir, log_path, ifname, extra=(...))
    c = h.client()          # connected and subscribed
    h.kill9(); h.stop()     # a crash, or SIGTERM then SIGKILL after a grace period

Standard library only, like tunneld_client.
"""

import os
import resource
import signal
import subprocess
import sys
import time

from harness import wait_until  # noqa: F401  (the bed's one wait, also taken from here)
from tunneld_client import TunnelClient


def end_process(proc, grace):
    """SIGTERM, then SIGKILL if it is still there after `grace` seconds; reaps it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def stages_until(client, final, timeout):
    """The stage events up to and including `final`, in order."""
    seen = []
    client.wait_event(lambda e: e.get("event") == "stage" and (seen.append(e["stage"]) or e["stage"] == final),
                      timeout)
    return seen


class TunneldProcess:
    """One merlon-tunneld in namespace `ns`, ended by PID. `start_wait` bounds the wait for its
    socket (generous: a loaded machine may take long to start it; its socket or its end decides);
    `nofile` caps its descriptors; `env` replaces the environment it gets."""

    def __init__(self, ns, binary, socket_path, state_dir, log_path, ifname, extra=(),
                 start_wait=60.0, stop_wait=10.0, nofile=None, env=None):
        self.socket = socket_path
        self.state_dir = state_dir
        self.log_path = log_path
        self.stop_wait = stop_wait
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, binary, "--socket", socket_path, "--ifname", ifname,
             "--state-dir", state_dir, *extra],
            stdout=self.log, stderr=subprocess.STDOUT, env=env,
            preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None)
        wait_until(lambda: os.path.exists(self.socket) or self.proc.poll() is not None, start_wait)
        if not os.path.exists(self.socket):
            print(self.text(), file=sys.stderr)
            raise RuntimeError("merlon-tunneld did not start")

    def client(self):
        c = TunnelClient(self.socket)
        c.request("subscribe")
        return c

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def kill9(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        end_process(self.proc, self.stop_wait)
        self.log.close()
