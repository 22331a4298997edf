#!/usr/bin/env python3
"""One truth under every fault: what each surface says against what the traffic does.

Started by run_tunneld_e2e.sh (namespaces, the WireGuard server, the client's keys). Every row
is one fault under a connected tunnel, or one way of starting that goes wrong, with the helper
at its DEFAULT health settings. For each row the table shows and asserts:

  cli        what `merlon-vpn-cli status --json` says (traffic_blocked, protection, reason)
  helper     the helper's state: its `stage` reply, or the marker it left when it does not answer
  tunnel     a ping through the tunnel to the server's tunnel address
  lan        a ping to the LAN gateway outside the tunnel
  table      whether `nft list table inet merlon` finds the leak protection
  screen     what the VPN screen shows (status label, notice, unblock button, switch), and
  tray       the tray's line and its connect/disconnect item, from tunnel_surfaces_probe
  notified   the notification a crash under a tunnel sends (probe watching from before the fault)

Rows where the server stops answering also measure, from the fault to the helper's `reconnect`,
the bound the helper promises with its default settings (10 s from the first unanswered user
packet; the user's ping runs every 0.2 s, so the first unanswered one follows the fault at
once). A second table runs traffic that must never read as a fault (idle tunnels, a send-only
and a receive-only stream, a download that sends nothing) and asserts that the stage stays
`connected` throughout.

MERLON_CLI names the command-line client and MERLON_SURFACES_PROBE the surfaces probe; without
them (the helper built on its own) their columns read null and are not asserted.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The beds' shared modules (testbed/: the protocol client, the helper process, the harness).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
from tunneld_client import TunnelClient, make_config  # noqa: E402
from tunneld_process import TunneldProcess, wait_until  # noqa: E402

ENV = os.environ
NS = ENV["NETNS_CLIENT"]
GW_NS = ENV["NETNS_GATEWAY"]
SERVER_NS = ENV["NETNS_SERVER"]
SERVER_IF = ENV["WG_SERVER_IF"]
TMP = ENV["NETNS_TMPDIR"]
BIN = ENV["TUNNELD_BIN"]
IFNAME = ENV["TUNNELD_IFNAME"]
CLIENT_KEY = ENV["WG_CLIENT_PUBLIC_KEY"]
CLIENT_ALLOWED = "10.66.0.2/32,fd66::2/128"
SERVER_TUNNEL = ENV["WG_SERVER_TUNNEL_ADDR"]
SERVER_ADDR = ENV["WG_SERVER_ENDPOINT"].split(":")[0]
CLIENT_ADDR = "10.201.1.2"
LAN_GATEWAY = "10.201.1.1"
CLI = ENV.get("MERLON_CLI", "")
# What the VPN screen, the tray and the notifications show for a helper's socket (the app's own
# pieces, offscreen); screenshots of each row go to MERLON_SCREENSHOT_DIR when it is set.
PROBE = ENV.get("MERLON_SURFACES_PROBE", "")
SHOTS = ENV.get("MERLON_SCREENSHOT_DIR", "")
FAKE_LOGIND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "fake_logind.py")
# What the helper promises with its default settings (PROTOCOL.md, Health).
BOUND_S = 10.0
WAIT = 60.0

FULL = "0.0.0.0/0, ::/0"
SPLIT = "10.66.0.0/24"


def config(allowed=FULL, endpoint=None, **kw):
    return make_config(ENV["WG_CLIENT_PRIVATE_KEY"], ENV["WG_SERVER_PUBLIC_KEY"],
                       endpoint or ENV["WG_SERVER_ENDPOINT"], allowed, **kw)


def run(*args, check=False, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, **kw)


# MATRIX_KEEP_GOING=1 runs every group of rows even after a failure and reports them all at the
# end (to see at once what a helper gets wrong, e.g. an older one); the first failure still
# decides the exit status.
KEEP_GOING = ENV.get("MATRIX_KEEP_GOING") == "1"
FAILURES = []


class RowFailed(Exception):
    pass


def failed(what):
    print(f"FAIL: {what}", flush=True)
    if KEEP_GOING:
        raise RowFailed(what)
    sys.exit(1)


def check(condition, what):
    if not condition:
        failed(what)
    print(f"ok: {what}", flush=True)


def pings(addr):
    """True when any of three quick pings from the client namespace is answered."""
    return run("ip", "netns", "exec", NS, "ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", addr).returncode == 0


def table_present():
    return run("ip", "netns", "exec", NS, "nft", "list", "table", "inet", "merlon").returncode == 0


def server_wg(*args):
    run("ip", "netns", "exec", SERVER_NS, "wg", "set", SERVER_IF, "peer", CLIENT_KEY, *args, check=True)


def server_knows_client(known=True):
    if known:
        server_wg("allowed-ips", CLIENT_ALLOWED)
    else:
        server_wg("remove")


def nft_in(ns, ruleset):
    r = run("ip", "netns", "exec", ns, "nft", "-f", "-", input=ruleset)
    if r.returncode != 0:
        failed(f"nft in {ns}: {r.stderr.strip()}")


def nft_delete(ns, table):
    run("ip", "netns", "exec", ns, "nft", "delete", "table", *table.split())


class Cli:
    """merlon-vpn-cli where no keychain answers, on a file store of its own."""

    def __init__(self):
        self.home = os.path.join(TMP, "cli-home")
        os.makedirs(os.path.join(self.home, "runtime"), mode=0o700, exist_ok=True)
        self.env = {k: v for k, v in ENV.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                                              "WAYLAND_DISPLAY")}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=os.path.join(self.home, "runtime"),
                        XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_CONFIG_HOME=os.path.join(self.home, "cfg"))
        if CLI:
            r = run(CLI, "store", "file", env=self.env)
            check(r.returncode == 0, f"the CLI uses a file store of its own ({r.stderr.strip()})")

    def status(self, socket_path):
        if not CLI:
            return None
        r = run(CLI, "status", "--json", "--tunnel-socket", socket_path, env=self.env, timeout=60)
        try:
            return json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            failed(f"status --json printed no JSON (rc {r.returncode}): {r.stdout!r} {r.stderr!r}")


class Helper(TunneldProcess):
    """The helper under test: default health settings, its own socket folder and state folder."""

    count = 0
    started = []

    def __init__(self, state_dir, *extra, env=None):
        Helper.count += 1
        Helper.started.append(self)
        folder = os.path.join(TMP, f"matrix{Helper.count}")
        self.folder = folder
        log = os.path.join(TMP, f"matrix{Helper.count}.log")
        # The log file stands for the journal: JOURNAL_STREAM names it, as systemd names the
        # stream it gives the service, so the lines are written as the journal would get them.
        open(log, "w").close()
        st = os.stat(log)
        full_env = dict(env or ENV, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
        self.state_path = state_dir
        self._env = full_env
        super().__init__(NS, BIN, os.path.join(folder, "tunneld.sock"), state_dir, log, IFNAME,
                         extra=("--handshake-timeout-ms", "5000", *extra), env=full_env)

    def marker(self):
        try:
            with open(os.path.join(self.folder, "state.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def helper_state(h):
    """The helper's state as a client reads it: its reply, or its marker when it does not answer."""
    try:
        c = TunnelClient(h.socket, timeout=5)
        reply = c.request("stage", timeout=5)
        c.close()
        return {"source": "reply", "stage": reply["stage"], "protection": reply.get("protection"),
                "reason": reply.get("reason"), "blocked": "blocked" in reply}
    except (OSError, ConnectionError, TimeoutError):
        m = h.marker() or {}
        running = m.get("helper") == "running" and pid_alive(int(m.get("pid", 0)))
        return {"source": "marker " + ("running" if running else m.get("helper", "absent")),
                "stage": m.get("stage"), "protection": m.get("protection"), "reason": m.get("reason"),
                "blocked": m.get("protection") == "blocked", "helper": m.get("helper"), "pid_alive": running}


RESULTS = []


class Prefix(str):
    """An expected text that the shown one must start with."""


def matches(got, want):
    if isinstance(want, Prefix):
        return isinstance(got, str) and got.startswith(want)
    return got == want


def probe_env():
    env = {k: v for k, v in ENV.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=CLI_.env["XDG_RUNTIME_DIR"], HOME=CLI_.home)
    return env


def probe_args(socket_path, name):
    args = [PROBE, "--socket", socket_path]
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        args += ["--screenshots", SHOTS, "--name", re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-")]
    return args


def surfaces(socket_path, name):
    """What the screen and the tray show once they have the helper's answer (or its absence)."""
    if not PROBE:
        return None
    r = run(*probe_args(socket_path, name), env=probe_env(), timeout=120)
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        failed(f"{name}: the surfaces probe printed nothing (rc {r.returncode}): {r.stderr[-500:]}")


class SurfacesWatch:
    """The probe in watch mode, started before a fault, to hear the notification it causes."""

    def __init__(self, socket_path, name):
        self.lines = []
        self.proc = None
        if PROBE:
            self.proc = subprocess.Popen([*probe_args(socket_path, name + "-watch"), "--watch"], env=probe_env(),
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.append(json.loads(line))
            except ValueError:
                pass

    def ready(self):
        return not self.proc or wait_until(lambda: bool(self.lines), WAIT)

    def notified(self, title):
        """The first notification with that title, once one came (None without the probe)."""
        if not self.proc:
            return None
        found = lambda: next((n for line in self.lines for n in line.get("notifications", [])  # noqa: E731
                              if n.get("title") == title), None)
        wait_until(lambda: found() is not None, 30)
        return found()

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def observe(name, h, expect, cli, extra="", notified=None):
    """Reads every column, prints the row and asserts what `expect` gives for it."""
    got_helper = helper_state(h)
    got_cli = cli.status(h.socket)
    shown = surfaces(h.socket, name)
    row = {
        "helper": got_helper,
        "cli": None if got_cli is None else {k: got_cli.get(k) for k in
                                             ("stage", "traffic_blocked", "protection", "reason")},
        "tunnel": pings(SERVER_TUNNEL),
        "lan": pings(LAN_GATEWAY),
        "table": table_present(),
        "screen": None if shown is None else {k: shown["screen"].get(k) for k in
                                              ("label", "notice", "unblock", "switch_enabled")},
        "tray": None if shown is None else {"line": shown["tray"].get("line"), "toggle": shown["tray"].get("toggle")},
        "notified": notified,
    }
    RESULTS.append((name, row, extra))
    problems = []
    for key in ("tunnel", "lan", "table"):
        if key in expect and row[key] != expect[key]:
            problems.append(f"{key}: {row[key]} (expected {expect[key]})")
    for key, want in expect.get("helper", {}).items():
        if got_helper.get(key) != want:
            problems.append(f"helper {key}: {got_helper.get(key)!r} (expected {want!r})")
    if got_cli is not None:
        for key, want in expect.get("cli", {}).items():
            if got_cli.get(key) != want:
                problems.append(f"cli {key}: {got_cli.get(key)!r} (expected {want!r})")
    if shown is not None:
        for column in ("screen", "tray"):
            for key, want in expect.get(column, {}).items():
                if not matches(row[column].get(key), want):
                    problems.append(f"{column} {key}: {row[column].get(key)!r} (expected {want!r})")
        if "notified" in expect and (notified or {}).get("title") != expect["notified"]:
            problems.append(f"notified: {notified!r} (expected {expect['notified']!r})")
    print(f"   {name}: {json.dumps(row, ensure_ascii=False)}", flush=True)
    if problems and KEEP_GOING:
        print(f"FAIL: {name}: " + "; ".join(problems), flush=True)
        FAILURES.append((name, "; ".join(problems)))
        return
    check(not problems, f"{name}: every surface says what the traffic does" + (
        "" if not problems else " -- " + "; ".join(problems)))


def connect(h, cfg):
    c = h.client()
    c.request("start", provider="p", server="s", config=cfg)
    c.wait_stage("connected", WAIT)
    return c


def until_reconnect(c, fault, heal):
    """Applies the fault under a steady ping and returns seconds from it to `reconnect`."""
    traffic = subprocess.Popen(["ip", "netns", "exec", NS, "ping", "-n", "-i", "0.2", SERVER_TUNNEL],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(wait_until(lambda: pings(SERVER_TUNNEL), 10), "the server answers before the fault")
        c.events.clear()
        fault()
        at = time.monotonic()
        c.wait_event(lambda e: e.get("event") == "stage" and e.get("stage") == "reconnect", WAIT)
        return time.monotonic() - at
    except Exception:
        heal()
        raise
    finally:
        traffic.terminate()
        traffic.wait()


def reconnect_row(name, h, c, fault, heal, expect, measured):
    try:
        took = until_reconnect(c, fault, heal)
    except TimeoutError:
        if not KEEP_GOING:
            raise
        print(f"FAIL: {name}: still connected {WAIT:.0f} s after the fault", flush=True)
        FAILURES.append((name, f"still connected {WAIT:.0f} s after the fault"))
        RESULTS.append((name, {"helper": helper_state(h)}, "no reconnect"))
        wait_until(lambda: pings(SERVER_TUNNEL), 30)  # until_reconnect lifted the fault
        return
    measured.append((name, took))
    try:
        check(took <= BOUND_S, f"{name}: `connected` left {took:.2f} s after the fault (bound {BOUND_S:.0f} s, "
                               "default settings)")
        observe(name, h, expect, CLI_, f"reconnect after {took:.2f} s")
    finally:
        heal()
    c.wait_event(lambda e: e.get("event") == "stage" and e.get("stage") == "connected", WAIT)
    check(wait_until(lambda: pings(SERVER_TUNNEL), 20), f"{name}: traffic flows again once the fault is gone")


UP_FULL = {"tunnel": False, "lan": False, "table": True,
           "helper": {"stage": "reconnect", "protection": "tunnel", "reason": None},
           "cli": {"stage": "reconnect", "traffic_blocked": True, "protection": "tunnel"},
           "screen": {"label": "Reconnexion en cours"},
           "tray": {"line": "Reconnexion en cours, trafic bloqué", "toggle": {"label": "disconnect", "enabled": True}}}
# What the screen and the tray show for a tunnel that carries traffic, and for no tunnel and no block.
SHOWN_CONNECTED = {"screen": {"label": "VPN connecté", "notice": None}, "tray": {"line": None}}
SHOWN_OFF = {"screen": {"label": "VPN déconnecté"}, "tray": {"line": None}}
SHOWN_BLOCKED = {"screen": {"label": "VPN déconnecté", "unblock": True},
                 "tray": {"line": "Trafic bloqué par la protection contre les fuites",
                          "toggle": {"label": "connect", "enabled": True}}}


def outage_rows(measured):
    state = os.path.join(TMP, "state-outage")
    h = Helper(state)
    try:
        c = connect(h, config())

        def uplink_down():
            run("ip", "-n", NS, "link", "set", "dev", "veth0", "down", check=True)

        def uplink_up():
            run("ip", "-n", NS, "link", "set", "dev", "veth0", "up")
            run("ip", "-n", NS, "route", "replace", "default", "via", LAN_GATEWAY)

        reconnect_row("lost uplink", h, c, uplink_down, uplink_up, UP_FULL, measured)

        for direction, saddr, daddr in (("towards the server", CLIENT_ADDR, SERVER_ADDR),
                                        ("from the server", SERVER_ADDR, CLIENT_ADDR)):
            def cut(saddr=saddr, daddr=daddr):
                # A common server setting: keepalives towards the client, which still arrive over a
                # path that drops what the client sends.
                server_wg("persistent-keepalive", "1")
                nft_in(GW_NS, "table inet mvpn_cut {\n chain forward {\n"
                              "  type filter hook forward priority 0; policy accept;\n"
                              f"  ip saddr {saddr} ip daddr {daddr} meta l4proto udp drop\n }}\n}}\n")

            def mend():
                nft_delete(GW_NS, "inet mvpn_cut")
                server_wg("persistent-keepalive", "0")

            reconnect_row(f"one-way {direction}, server keepalives", h, c, cut, mend, UP_FULL, measured)

        def gateway_link(state):
            return lambda: run("ip", "-n", GW_NS, "link", "set", "dev", "vs", state)

        reconnect_row("two-way outage", h, c, gateway_link("down"), gateway_link("up"), UP_FULL, measured)
        # The server's WireGuard stops answering anything (hung, or its machine gone), by PID.
        server = int(ENV["WG_SERVER_PID"])
        reconnect_row("server gone", h, c, lambda: os.kill(server, signal.SIGSTOP),
                      lambda: os.kill(server, signal.SIGCONT), UP_FULL, measured)
        c.request("stop")
        c.close()
    finally:
        h.stop()


def helper_gone_rows():
    state = os.path.join(TMP, "state-gone")
    h = Helper(state)
    c = connect(h, config())
    c.close()
    # The app is running when the helper dies under its tunnel: it must say so at once.
    watch = SurfacesWatch(h.socket, "helper kill -9")
    try:
        check(watch.ready(), "the surfaces show the connected tunnel before the crash")
        h.kill9()
        h.stop()
        notified = watch.notified("Trafic bloqué")
    finally:
        watch.stop()
    observe("helper kill -9 while connected", h,
            {"tunnel": False, "lan": False, "table": True,
             "helper": {"source": "marker running", "helper": "running", "pid_alive": False,
                        "stage": "connected", "protection": "tunnel"},
             "cli": {"traffic_blocked": True, "protection": "blocked", "reason": "helper_exited"},
             "screen": {"label": "VPN déconnecté",
                        "notice": Prefix("Le service de tunnel Merlon VPN s’est arrêté brutalement"),
                        "switch_enabled": False},
             "tray": {"line": "Trafic bloqué, service de tunnel arrêté",
                      "toggle": {"label": "connect", "enabled": False}},
             "notified": "Trafic bloqué"}, CLI_, notified=notified)

    # The next helper on the same state brings the tunnel back (what a restart after a crash does).
    h = Helper(state)
    c = h.client()
    if c.request("stage")["stage"] != "connected":
        c.wait_stage("connected", WAIT)
    observe("restart after a crash", h,
            {"tunnel": True, "lan": False, "table": True,
             "helper": {"source": "reply", "stage": "connected", "protection": "tunnel", "reason": None},
             "cli": {"stage": "connected", "traffic_blocked": False, "protection": "tunnel"}, **SHOWN_CONNECTED},
            CLI_)
    c.close()

    # A clean stop of the service (SIGTERM): the protection and the tunnel are kept for the next one.
    h.stop()
    observe("helper stopped while connected", h,
            {"tunnel": False, "lan": False, "table": True,
             "helper": {"source": "marker stopped", "protection": "blocked", "reason": "helper_stopped"},
             "cli": {"traffic_blocked": True, "protection": "blocked", "reason": "helper_stopped"},
             "screen": {"label": "VPN déconnecté", "notice": Prefix("Le service de tunnel Merlon VPN est arrêté")}},
            CLI_)
    h = Helper(state)
    c = h.client()
    if c.request("stage")["stage"] != "connected":
        c.wait_stage("connected", WAIT)
    observe("restart after a stop", h,
            {"tunnel": True, "lan": False, "table": True,
             "helper": {"source": "reply", "stage": "connected", "protection": "tunnel"},
             "cli": {"stage": "connected", "traffic_blocked": False, "protection": "tunnel"}, **SHOWN_CONNECTED},
            CLI_)

    # The device is revoked while the service is stopped: the tunnel it brings back at boot can
    # never complete a handshake.
    c.close()
    h.stop()
    server_knows_client(False)
    try:
        h = Helper(state)
        c = h.client()
        check(wait_until(lambda: helper_state(h)["reason"] == "no_handshake", WAIT),
              "the tunnel brought back without a handshake reads blocked after the bound")
        observe("kept tunnel without a handshake", h,
                {"tunnel": False, "lan": False, "table": True,
                 "helper": {"source": "reply", "stage": "connecting", "protection": "blocked",
                            "reason": "no_handshake", "blocked": True},
                 "cli": {"traffic_blocked": True, "protection": "blocked", "reason": "no_handshake"},
                 "screen": {"label": "VPN déconnecté", "notice": Prefix("Le serveur VPN n’a pas répondu"),
                            "unblock": True},
                 "tray": {"line": "Trafic bloqué par la protection contre les fuites",
                          "toggle": {"label": "connect", "enabled": True}}}, CLI_)
    finally:
        server_knows_client(True)
    c.wait_stage("connected", WAIT)
    observe("the server knows the device again", h,
            {"tunnel": True, "lan": False, "table": True,
             "helper": {"stage": "connected", "protection": "tunnel", "reason": None},
             "cli": {"stage": "connected", "traffic_blocked": False, "protection": "tunnel"}, **SHOWN_CONNECTED},
            CLI_)
    c.request("stop")
    observe("a user's stop", h,
            {"tunnel": False, "lan": True, "table": False,
             "helper": {"stage": "disconnected", "protection": "off", "reason": None, "blocked": False},
             "cli": {"stage": "disconnected", "traffic_blocked": False, "protection": "off"}, **SHOWN_OFF}, CLI_)
    c.close()
    h.stop()
    journal_lines(h)


def journal_lines(h):
    """The log as the journal takes it: priorities, one name, no line per request."""
    text = h.text()
    lines = [line for line in text.splitlines() if line.strip()]
    check(any(line.startswith("<4>no handshake with the server within") for line in lines),
          "the missing handshake is logged at warning priority")
    ours = [line for line in lines if line.startswith("<")]
    check(ours and not [line for line in lines if line.startswith("merlon-tunneld:")],
          "every line carries its priority and no name of its own")
    check(not [line for line in lines if "client connected" in line or "initialised" in line],
          "requests add no lines by default")
    check("stays in force until a client starts or stops" not in text,
          "no line that the next one contradicts")


def write_kept(state, text):
    os.makedirs(state, mode=0o700, exist_ok=True)
    path = os.path.join(state, "tunnel.conf")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)
    return path


def broken_start_rows():
    # A zero-length kept configuration after a reboot: no table, nothing blocked.
    state = os.path.join(TMP, "state-empty")
    path = write_kept(state, "")
    h = Helper(state)
    observe("zero-length kept configuration", h,
            {"tunnel": False, "lan": True, "table": False,
             "helper": {"source": "reply", "stage": None, "protection": "off", "blocked": False},
             "cli": {"traffic_blocked": False, "protection": "off"}, **SHOWN_OFF}, CLI_)
    check(not os.path.exists(path) and os.path.exists(path + ".unusable"),
          "the zero-length kept configuration is moved aside")
    h.stop()
    h = Helper(state)
    check(not helper_state(h)["blocked"] and "tunnel.conf" not in h.text(), "and the next start does not trip on it")
    h.stop()

    # An endpoint name that does not resolve, for a client's start and for the kept tunnel coming
    # back (no DNS yet at boot). Nothing answers names in the client's namespace, so the look-up
    # fails at once.
    netns_etc = f"/etc/netns/{NS}"
    os.makedirs(netns_etc, exist_ok=True)
    with open(os.path.join(netns_etc, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")
    unresolvable = config(endpoint="merlon-unresolvable.invalid:51820")
    try:
        # The start fails before its leak protection step: nothing is held, nothing says so.
        state = os.path.join(TMP, "state-unresolved")
        h = Helper(state)
        c = h.client()
        c.request("start", provider="p", server="s", config=unresolvable)
        c.wait_stage("no_connection", WAIT)
        observe("start whose endpoint does not resolve", h,
                {"tunnel": False, "lan": True, "table": False,
                 "helper": {"source": "reply", "stage": "no_connection", "protection": "off", "blocked": False},
                 "cli": {"traffic_blocked": False, "protection": "off"}, **SHOWN_OFF}, CLI_)
        c.close()
        h.stop()
        # The kept tunnel's protection is in force before the service counts as started, its
        # endpoint held until resolved: the failed look-up leaves it holding traffic, and every
        # surface says so.
        h = Helper(state)
        c = h.client()
        if c.request("stage")["stage"] != "no_connection":
            c.wait_stage("no_connection", WAIT)
        observe("kept tunnel whose endpoint does not resolve", h,
                {"tunnel": False, "lan": False, "table": True,
                 "helper": {"source": "reply", "stage": "no_connection", "protection": "blocked",
                            "reason": "tunnel_failed", "blocked": True},
                 "cli": {"traffic_blocked": True, "protection": "blocked", "reason": "tunnel_failed"},
                 **SHOWN_BLOCKED}, CLI_)
        c.request("stop")
        check(not table_present() and pings(LAN_GATEWAY), "a stop lifts it")
        c.close()
        h.stop()
    finally:
        os.remove(os.path.join(netns_etc, "resolv.conf"))


class FakeLogind:
    def __init__(self):
        bus_dir = os.path.join(TMP, "matrix-bus")
        os.makedirs(bus_dir, exist_ok=True)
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


def server_handshake():
    out = run("ip", "netns", "exec", SERVER_NS, "wg", "show", SERVER_IF, "latest-handshakes").stdout
    for line in out.splitlines():
        key, _, when = line.partition("\t")
        if key == CLIENT_KEY:
            return int(when)
    return 0


def resume_rows():
    logind = FakeLogind()
    # The server also listens on the DNS port, and the split tunnel's DNS server is inside its
    # range: WireGuard's own packets to port 53 pass the leak protection only by their fwmark.
    nft_in(SERVER_NS, "table ip mvpn_dnsport {\n chain prerouting {\n"
                      "  type nat hook prerouting priority -100; policy accept;\n"
                      f"  ip daddr {SERVER_ADDR} udp dport 53 redirect to :{ENV['WG_SERVER_PORT']}\n }}\n}}\n")
    h = None
    try:
        for name, cfg, lan in (
                ("resume, full tunnel", config(), False),
                ("resume, split tunnel on the DNS port", config(SPLIT, endpoint=f"{SERVER_ADDR}:53"), True)):
            h = Helper(os.path.join(TMP, "state-resume"), env=dict(ENV, DBUS_SYSTEM_BUS_ADDRESS=logind.address))
            c = connect(h, cfg)
            check(pings(SERVER_TUNNEL), f"{name}: the server answers before the sleep")
            logind.send("sleep")
            server_knows_client(False)
            server_knows_client(True)  # the server forgot the session, as it does overnight
            logind.send("resume")
            wait_until(lambda: server_handshake() != 0, 20)
            observe(name, h,
                    {"tunnel": True, "lan": lan, "table": True,
                     "helper": {"stage": "connected", "protection": "tunnel", "reason": None},
                     "cli": {"stage": "connected", "traffic_blocked": False, "protection": "tunnel"},
                     **SHOWN_CONNECTED}, CLI_)
            c.request("stop")
            c.close()
            h.stop()
            h = None
    finally:
        if h:
            h.stop()
        nft_delete(SERVER_NS, "ip mvpn_dnsport")
        logind.close()


# Traffic that must never read as a fault, each for longer than either judge could take to call
# the server quiet with the default settings (the user's traffic: 9 s; wireguard-go's counters:
# 35 s).
QUIET_WINDOW_S = 40.0


def stream(ns, code):
    return subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", code],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def no_false_alarms():
    sender = ("import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "while True:\n s.sendto(b'x'*200,('{dst}',9999)); time.sleep(0.05)\n")
    download = ("import socket,time\nl=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                "l.bind(('{bind}',9998)); l.listen(1); c,_=l.accept()\n"
                "while True:\n c.sendall(b'y'*65536); time.sleep(0.02)\n")
    reader = ("import socket,time\nfor _ in range(100):\n try:\n  s=socket.create_connection(('{dst}',9998)); break\n"
              " except OSError: time.sleep(0.1)\nwhile s.recv(65536): pass\n")
    cases = (
        ("idle, keepalive 25 s", 25, []),
        ("idle, no keepalive", 0, []),
        ("send-only UDP", 0, [(NS, sender.format(dst=SERVER_TUNNEL))]),
        ("receive-only UDP", 0, [(SERVER_NS, sender.format(dst="10.66.0.2"))]),
        ("download, nothing sent", 0, [(SERVER_NS, download.format(bind=SERVER_TUNNEL)),
                                       (NS, reader.format(dst=SERVER_TUNNEL))]),
    )
    # Nothing listens where the streams go: the server drops what the client sends there, the
    # client drops what the server sends, so neither side answers a datagram.
    nft_in(SERVER_NS, "table inet mvpn_sink {\n chain input {\n type filter hook input priority 0; policy accept;\n"
                      "  udp dport 9999 drop\n }\n}\n")
    nft_in(NS, "table inet mvpn_sink {\n chain input {\n type filter hook input priority 0; policy accept;\n"
               "  udp dport 9999 drop\n }\n}\n")
    h = Helper(os.path.join(TMP, "state-quiet"))
    try:
        for name, keepalive, streams in cases:
            c = connect(h, config(SPLIT, keepalive=keepalive))
            procs = [stream(ns, code) for ns, code in streams]
            try:
                c.events.clear()
                deadline = time.monotonic() + QUIET_WINDOW_S
                stages = []
                while time.monotonic() < deadline:
                    try:
                        stages.append(c.wait_event(lambda e: e.get("event") == "stage",
                                                   max(0.1, deadline - time.monotonic()))["stage"])
                    except TimeoutError:
                        break
                alive = all(p.poll() is None for p in procs)
            finally:
                for p in procs:
                    p.kill()
                    p.wait()
            RESULTS.append((f"no fault: {name}", {"stages": stages, "stage": c.request("stage")["stage"]},
                            f"{QUIET_WINDOW_S:.0f} s"))
            check(alive and not stages and c.request("stage")["stage"] == "connected",
                  f"no fault: {name}: still connected after {QUIET_WINDOW_S:.0f} s (stage events {stages})")
            c.request("stop")
            c.close()
    finally:
        h.stop()
        nft_delete(SERVER_NS, "inet mvpn_sink")
        nft_delete(NS, "inet mvpn_sink")


CLI_ = None


def reset_bed():
    """After a failed group (MATRIX_KEEP_GOING): every fault lifted, every helper ended."""
    for h in Helper.started:
        if h.proc.poll() is None:
            h.stop()
    run("ip", "-n", NS, "link", "set", "dev", "veth0", "up")
    run("ip", "-n", NS, "route", "replace", "default", "via", LAN_GATEWAY)
    run("ip", "-n", GW_NS, "link", "set", "dev", "vs", "up")
    os.kill(int(ENV["WG_SERVER_PID"]), signal.SIGCONT)
    nft_delete(GW_NS, "inet mvpn_cut")
    for ns, table in ((SERVER_NS, "ip mvpn_dnsport"), (SERVER_NS, "inet mvpn_sink"), (NS, "inet mvpn_sink"),
                      (NS, "inet merlon")):
        nft_delete(ns, table)
    server_knows_client(True)
    run("ip", "netns", "exec", SERVER_NS, "wg", "set", SERVER_IF, "peer", CLIENT_KEY, "persistent-keepalive", "0")
    resolv = f"/etc/netns/{NS}/resolv.conf"
    if os.path.exists(resolv):
        os.remove(resolv)


def main():
    global CLI_
    CLI_ = Cli()
    measured = []
    groups = (("outages", lambda: outage_rows(measured)), ("helper gone", helper_gone_rows),
              ("broken starts", broken_start_rows), ("resume", resume_rows), ("no fault", no_false_alarms))
    for name, group in groups:
        if not KEEP_GOING:
            group()
            continue
        try:
            group()
        except (RowFailed, TimeoutError, ConnectionError, OSError, KeyError) as e:
            FAILURES.append((name, f"{type(e).__name__}: {e}"))
            reset_bed()
    print("\nfault matrix (default health settings):")
    for name, row, extra in RESULTS:
        print(f"  {name:45} {extra:24} {json.dumps(row, ensure_ascii=False)}")
    print("\ndetection with the default settings, from the fault to `reconnect`:")
    for name, took in measured:
        print(f"  {name:45} {took:6.2f} s")
    if FAILURES:
        print("\nfailed groups:")
        for name, why in FAILURES:
            print(f"  {name}: {why}")
        sys.exit(1)
    print("all fault matrix checks passed")


if __name__ == "__main__":
    main()
