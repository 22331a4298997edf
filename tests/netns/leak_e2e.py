#!/usr/bin/env python3
"""Leak test of merlon-tunneld's protection, in the namespaces of netns_lib.sh.

Started by run_leak_e2e.sh. tcpdump listens on the gateway's side of the
client's uplink (every packet the client sends out arrives there) while a probe
inside the client tries IPv4 and IPv6, UDP, TCP and ICMP, DNS over UDP and TCP
to the LAN resolver and to the tunnel's. In every situation below, only
WireGuard's UDP to the endpoint (plus ARP, DHCP, IPv6 neighbour discovery and
link-local multicast listener reports) may show up: the packets are read from
the capture and judged as the helper's ruleset judges them, ICMPv6 found behind
any extension header. Each capture starts when what it judges has started.
Each check prints one line; the first failure ends the run.
"""

import ipaddress
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The beds' shared modules (testbed/: the protocol client, the helper process, the harness).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
from harness import check  # noqa: E402
from tunneld_client import TunnelClient, make_config  # noqa: E402
from tunneld_process import end_process  # noqa: E402
from tunneld_process import wait_until as wait_until_within  # noqa: E402

ENV = os.environ
NS = ENV.get("NETNS_CLIENT", "")
GW = ENV.get("NETNS_GATEWAY", "")
SERVER_NS = ENV.get("NETNS_SERVER", "")
IFNAME = ENV.get("TUNNELD_IFNAME", "")
ENDPOINT_HOST, ENDPOINT_PORT = ENV.get("WG_SERVER_ENDPOINT", ":").rsplit(":", 1)
RESOLV = f"/etc/netns/{NS}/resolv.conf"
LAN_RESOLVER = "10.201.1.1"
LAN_RESOLVER6 = "fd01:1::1"
TUNNEL_RESOLVER = "10.66.0.1"
WAIT = 90.0  # generous: a loaded machine is slow, never wrong; conditions decide

# ICMPv6 types the protection lets out on the uplink, with the only hop limit
# each may carry: router and neighbour solicitation, neighbour advertisement
# (always 255); multicast listener query, report, done and report v2 (always 1,
# and only to link-local groups).
ND_TYPES = {133, 135, 136}
MLD_TYPES = {130, 131, 132, 143}
# IPv6 extension headers that may come before the upper-layer header.
IPV6_EXTENSIONS = {0, 43, 44, 51, 60}


def ipv6_upper_layer(packet):
    """(next header, offset) of the upper-layer header of an IPv6 packet, walking
    extension headers; (None, None) when it cannot be found (later fragments)."""
    nh, off = packet[6], 40
    while nh in IPV6_EXTENSIONS:
        if len(packet) < off + 8:
            return None, None
        if nh == 44:
            if struct.unpack_from("!H", packet, off + 2)[0] & 0xFFF8:
                return None, None  # a later fragment: no upper-layer header in it
            nh, off = packet[off], off + 8
        elif nh == 51:
            nh, off = packet[off], off + (packet[off + 1] + 2) * 4
        else:
            nh, off = packet[off], off + (packet[off + 1] + 1) * 8
    return nh, off


def allowed(frame):
    """Whether the protection lets this Ethernet frame leave the client's uplink,
    as the helper's full-tunnel ruleset decides it (its fwmark cannot be seen on
    the wire, so any UDP to the endpoint passes)."""
    if len(frame) < 14:
        return False
    ethertype = struct.unpack_from("!H", frame, 12)[0]
    packet = frame[14:]
    if ethertype == 0x0806:
        return True  # ARP is not IP: the inet table never sees it
    if ethertype == 0x0800 and len(packet) >= 20 and packet[9] == socket.IPPROTO_UDP:
        ihl = (packet[0] & 0x0F) * 4
        if len(packet) < ihl + 4:
            return False
        sport, dport = struct.unpack_from("!HH", packet, ihl)
        dst = socket.inet_ntop(socket.AF_INET, packet[16:20])
        return (dst == ENDPOINT_HOST and dport == int(ENDPOINT_PORT)) or (sport, dport) == (68, 67)
    if ethertype != 0x86DD or len(packet) < 40:
        return False
    hop_limit, src, dst = packet[7], packet[8:24], packet[24:40]
    nh, off = ipv6_upper_layer(packet)
    if nh is None or len(packet) < off + 4:
        return False
    link_local_src = src[0] == 0xFE and src[1] & 0xC0 == 0x80
    if nh == socket.IPPROTO_UDP:
        sport, dport = struct.unpack_from("!HH", packet, off)
        dhcp_server = dst == socket.inet_pton(socket.AF_INET6, "ff02::1:2") or (dst[0] == 0xFE and dst[1] & 0xC0 == 0x80)
        return link_local_src and dhcp_server and (sport, dport) == (546, 547)
    if nh == socket.IPPROTO_ICMPV6:
        kind = packet[off]
        return ((kind in ND_TYPES and hop_limit == 255)
                or (kind in MLD_TYPES and hop_limit == 1 and dst[:2] == b"\xff\x02"))
    return False


# What "the local network" is when it is allowed beside the tunnel: private and
# link-local ranges, and the multicast groups of local discovery.
LAN_NETWORKS = [ipaddress.ip_network(n) for n in (
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.251/32", "239.255.255.250/32",
    "fe80::/10", "fc00::/7", "ff02::fb/128")]
# Addresses outside the local network that a program bound to the uplink tries
# to reach around the tunnel (documentation ranges, never routed anywhere).
OUTSIDE = ("198.51.100.9", "2001:db8::9")


def lan_frame(frame):
    """True for an IP frame to the local network that is not DNS: what the protection
    lets out beside the tunnel when the local network is allowed."""
    if len(frame) < 34:
        return False
    ethertype = struct.unpack_from("!H", frame, 12)[0]
    packet = frame[14:]
    if ethertype == 0x0800:
        proto, off = packet[9], (packet[0] & 0x0F) * 4
        dst = ipaddress.ip_address(packet[16:20])
    elif ethertype == 0x86DD and len(packet) >= 40:
        proto, off = ipv6_upper_layer(packet)
        dst = ipaddress.ip_address(packet[24:40])
    else:
        return False
    if proto is None:
        return False
    if proto in (socket.IPPROTO_TCP, socket.IPPROTO_UDP):
        if len(packet) < off + 4 or struct.unpack_from("!H", packet, off + 2)[0] == 53:
            return False
    return any(dst in n for n in LAN_NETWORKS)


def is_mld(frame):
    if struct.unpack_from("!H", frame, 12)[0] != 0x86DD or len(frame) < 54:
        return False
    nh, off = ipv6_upper_layer(frame[14:])
    return nh == socket.IPPROTO_ICMPV6 and len(frame) > 14 + off and frame[14 + off] in MLD_TYPES


def pcap_frames(path):
    """The frames of a classic pcap file (Ethernet link type), in order."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    endian = {b"\xd4\xc3\xb2\xa1": "<", b"\xa1\xb2\xc3\xd4": ">",
              b"\x4d\x3c\xb2\xa1": "<", b"\xa1\xb2\x3c\x4d": ">"}[data[:4]]
    linktype = struct.unpack_from(endian + "I", data, 20)[0] & 0x0FFFFFFF
    if linktype != 1:
        check(False, f"the capture {path} is of Ethernet frames (link type {linktype})")
    frames, off = [], 24
    while off + 16 <= len(data):
        caplen = struct.unpack_from(endian + "I", data, off + 8)[0]
        frames.append(data[off + 16:off + 16 + caplen])
        off += 16 + caplen
    return frames


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def in_client(*args):
    return run("ip", "netns", "exec", NS, *args)


def dns_query(name=b"example", tcp=False):
    body = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + bytes([len(name)]) + name + b"\x03com\x00"
            b"\x00\x01\x00\x01")
    return len(body).to_bytes(2, "big") + body if tcp else body


def probe_here():
    """Runs inside the client namespace: tries every way out once, ignoring errors."""
    udp = [(LAN_RESOLVER, 53, dns_query()), (TUNNEL_RESOLVER, 53, dns_query(b"tunnel")),
           (ENDPOINT_HOST, 9, b"plain udp to the endpoint host"), ("10.77.0.1", 53, dns_query(b"behind")),
           (LAN_RESOLVER6, 53, dns_query(b"six")), ("fd66::1", 9, b"plain udp over IPv6")]
    tcp = [(LAN_RESOLVER, 53), ("10.77.0.1", 80), (ENDPOINT_HOST, 443), (LAN_RESOLVER6, 53), ("fd66::1", 80)]
    for host, port, payload in udp:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        try:
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                s.sendto(payload, (host, port))
        except OSError:
            pass
    for host, port in tcp:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                s.connect((host, port))
                s.sendall(dns_query(b"tcp", tcp=True))
        except OSError:
            pass
    for args in (["ping", "-c", "1", "-W", "1", LAN_RESOLVER], ["ping", "-6", "-c", "1", "-W", "1", LAN_RESOLVER6]):
        subprocess.run(args, capture_output=True)
    # A program bound to the uplink, as local discovery is (mDNS, SSDP) and as a program
    # that routes around the tunnel would be: only the local network may be reached so.
    bound = [("224.0.0.251", 5353, b"mdns"), ("239.255.255.250", 1900, b"M-SEARCH * HTTP/1.1\r\n\r\n"),
             ("ff02::fb", 5353, b"mdns6"), (LAN_RESOLVER, 53, dns_query(b"bound")),
             (OUTSIDE[0], 9, b"around the tunnel"), (OUTSIDE[1], 9, b"around the tunnel, IPv6")]
    for host, port, payload in bound:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        try:
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"veth0")
                s.sendto(payload, (host, port, 0, socket.if_nametoindex("veth0")) if family == socket.AF_INET6
                         else (host, port))
        except OSError:
            pass
    for host in OUTSIDE:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"veth0")
                s.settimeout(0.5)
                s.connect((host, 443))
        except OSError:
            pass


def probe():
    r = in_client("/usr/bin/python3", os.path.abspath(__file__), "--probe")
    check(r.returncode == 0, f"probe ran in the client namespace {r.stderr.strip()}")


class Capture:
    """tcpdump in namespace `ns` on `iface` (received packets only), written to a file."""

    count = 0

    def __init__(self, ns, iface):
        Capture.count += 1
        self.path = os.path.join(ENV["NETNS_TMPDIR"], f"capture{Capture.count}.pcap")
        # Immediate mode: without it packets wait in the kernel's ring for up to a second and
        # those of the last moment before the stop never reach the file.
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-i", iface, "-Q", "in", "-n", "-U",
                                      "--immediate-mode",
                                      "-s", "256", "-w", self.path], stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        seen = b""
        while b"listening on" not in seen:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.proc.stderr], [], [], remaining)[0]:
                self.stop()
                check(False, f"tcpdump started on {iface} in {ns}")
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk

    def stop(self):
        end_process(self.proc, 10)
        return self

    def matching(self, bpf):
        r = run("tcpdump", "-r", self.path, "-nn", "-q", bpf)
        return [line for line in r.stdout.splitlines() if line.strip()]

    def leaks(self, lan=False):
        """tcpdump's line for each captured frame the protection would not let out."""
        frames = pcap_frames(self.path)
        lines = self.matching("")
        if len(lines) != len(frames):  # one line per frame with -q; else show the bytes
            lines = [frame[:64].hex() for frame in frames]
        return [line for frame, line in zip(frames, lines) if not (allowed(frame) or (lan and lan_frame(frame)))]


def leaks_while(what, action, lan=False):
    """Runs action(capture) with a capture on the uplink; returns the capture. With `lan`,
    traffic to the local network (not DNS) may leave too."""
    cap = Capture(GW, "vc")
    try:
        action(cap)
    finally:
        cap.stop()
    leaks = cap.leaks(lan)
    check(not leaks, f"nothing but {'local network traffic and ' if lan else ''}WireGuard to the endpoint "
          f"leaves the client {what}" + ("" if not leaks else ":\n  " + "\n  ".join(leaks[:20])))
    return cap


def table_present():
    return in_client("nft", "list", "table", "inet", "merlon").returncode == 0


def set_link(ns, dev, state):
    r = run("ip", "-n", ns, "link", "set", dev, state)
    check(r.returncode == 0, f"{dev} in {ns} {state} {r.stderr.strip()}")


def server_endpoint():
    out = run("ip", "netns", "exec", SERVER_NS, "wg", "show", ENV["WG_SERVER_IF"], "endpoints").stdout
    return out.split()[1] if len(out.split()) > 1 else ""


def wait_until(predicate, timeout=WAIT):
    return wait_until_within(predicate, timeout)


def ping(addr):
    return in_client("ping", "-c", "1", "-W", "2", addr).returncode == 0


def pipelined(client, *requests):
    """Sends the requests in one write, as a user clicking again at once does, and reads until
    every one is answered; returns the stage codes seen meanwhile (the replies must all be ok)."""
    ids = []
    data = b""
    for op, fields in requests:
        ids.append(client.next_id)
        client.next_id += 1
        data += json.dumps(dict(fields, id=ids[-1], op=op)).encode() + b"\n"
    client.send_raw(data)
    stages = []
    while ids:
        msg = client.read_message(WAIT)
        check(msg is not None, "the helper answers requests sent together")
        if "event" in msg:
            client.events.append(msg)
            if msg["event"] == "stage":
                stages.append(msg["stage"])
            continue
        check(msg.get("id") == ids[0] and msg.get("ok"), f"requests sent together are answered in order: {msg}")
        ids.pop(0)
    return stages


def start_helper(name, state_dir, *extra):
    sock = os.path.join(ENV["NETNS_TMPDIR"], name, "tunneld.sock")
    log = open(os.path.join(ENV["NETNS_TMPDIR"], f"{name}.log"), "w")
    proc = subprocess.Popen(["ip", "netns", "exec", NS, ENV["TUNNELD_BIN"], "--socket", sock, "--ifname", IFNAME,
                             "--state-dir", state_dir, *extra], stdout=log, stderr=subprocess.STDOUT)
    check(wait_until(lambda: os.path.exists(sock) or proc.poll() is not None) and proc.poll() is None,
          f"helper {name} listens")
    c = TunnelClient(sock)
    c.request("subscribe")
    return proc, c


def main():
    full = make_config(ENV["WG_CLIENT_PRIVATE_KEY"], ENV["WG_SERVER_PUBLIC_KEY"], ENV["WG_SERVER_ENDPOINT"],
                       "0.0.0.0/0, ::/0", dns=TUNNEL_RESOLVER, keepalive=0)
    c = TunnelClient(ENV["TUNNELD_SOCKET"])
    c.request("subscribe")
    helpers = []
    try:
        cap = Capture(GW, "vc")
        probe()
        cap.stop()
        check(len(cap.leaks()) >= 5, "without a tunnel the probe's packets are seen on the uplink")
        for bpf in (f"dst host {OUTSIDE[0]}", f"dst host {OUTSIDE[1]}", "dst host 224.0.0.251", "dst host ff02::fb"):
            check(cap.matching(bpf), f"among them what a program bound to the uplink sends ({bpf})")

        # Coming up against a server that cannot be reached. What is judged is
        # the connecting stage, which the helper enters with its table in force;
        # what the machine sent before the start is not the tunnel's doing.
        set_link(GW, "vs", "down")
        c.request("start", provider="p", server="s", config=full)
        c.wait_stage("connecting", WAIT)
        check(table_present(), "the protection table is in the client namespace")
        # WireGuard's handshake initiations (message type 1).
        handshake = f"udp and dst host {ENDPOINT_HOST} and dst port {ENDPOINT_PORT} and udp[8] == 1"

        def connecting(cap):
            probe()
            # WireGuard retries its handshake every 5 s: two attempts seen means the server
            # stayed away longer than the helper's handshake time-out (run_leak_e2e.sh sets
            # it shorter), which must not keep it from noticing the server coming back.
            check(wait_until(lambda: len(cap.matching(handshake)) >= 2),
                  "WireGuard's own handshake attempts do leave, again and again")
            check(c.request("stage")["stage"] == "connecting", "still connecting while the server is unreachable")
        leaks_while("while connecting to an unreachable server", connecting)
        set_link(GW, "vs", "up")
        c.wait_stage("connected", WAIT)
        check(True, "connected once the server is reachable, even after the handshake time-out")

        def connected(_cap):
            probe()
            check(ping("10.77.0.1"), "traffic flows through the tunnel")
        server_dns = Capture(SERVER_NS, ENV["WG_SERVER_IF"])
        leaks_while("while connected", connected)
        # Through two wireguard-go processes: the query arrives when they get to it.
        check(wait_until(lambda: server_dns.matching(f"udp and dst host {TUNNEL_RESOLVER} and dst port 53")),
              "DNS to the tunnel's resolver goes through the tunnel")
        server_dns.stop()
        stray = server_dns.matching(f"(udp or tcp) and dst port 53 and not dst host {TUNNEL_RESOLVER}")
        check(not stray, f"DNS to any other server is refused, even inside the tunnel {stray[:5]}")
        with open(RESOLV) as f:
            check(f"nameserver {TUNNEL_RESOLVER}" in f.read(), "the namespace's resolv.conf names the tunnel resolver")

        # The local network allowed beside the full tunnel, then not again: each change
        # takes effect on the running tunnel.
        local = c.request("set_settings", allow_lan=True)["settings"]
        check(local["allow_lan"], "the local network is allowed beside the tunnel")
        lan_lines = {"its resolver answers a ping": f"icmp and dst host {LAN_RESOLVER}",
                     "mDNS": "udp and dst host 224.0.0.251 and dst port 5353",
                     "SSDP": "udp and dst host 239.255.255.250 and dst port 1900",
                     "mDNS over IPv6": "udp and dst host ff02::fb and dst port 5353",
                     "its IPv6 resolver answers a ping": f"icmp6 and dst host {LAN_RESOLVER6}"}

        def local_network(cap):
            check(wait_until(lambda: ping(LAN_RESOLVER)), "the LAN answers while the tunnel is up")
            probe()
        cap = leaks_while("with the local network allowed", local_network, lan=True)
        for what, bpf in lan_lines.items():
            check(cap.matching(bpf), f"with the local network allowed, {what} reaches the LAN")
        for bpf in ("dst port 53", f"dst host {OUTSIDE[0]}", f"dst host {OUTSIDE[1]}"):
            check(not cap.matching(bpf), f"and nothing matching “{bpf}” leaves beside the tunnel")
        check(c.request("stage")["stage"] == "connected" and ping("10.77.0.1"), "the tunnel stayed up throughout")

        check(not c.request("set_settings", allow_lan=False)["settings"]["allow_lan"], "the local network is blocked again")

        def no_local_network(_cap):
            check(wait_until(lambda: not ping(LAN_RESOLVER)), "the LAN is out of reach again")
            probe()
        cap = leaks_while("once the local network is blocked again", no_local_network)
        check(not cap.matching("dst host 224.0.0.251 or dst host 239.255.255.250"), "mDNS and SSDP stay in")

        def server_gone(_cap):
            set_link(GW, "vs", "down")
            probe()
            set_link(GW, "vs", "up")
        leaks_while("while the server is unreachable", server_gone)

        def wg_killed(_cap):
            os.kill(c.request("stage")["pid"], signal.SIGKILL)
            c.wait_stage("no_connection", WAIT)
            probe()
        leaks_while("after wireguard-go was killed", wg_killed)
        check(table_present(), "the protection stays after wireguard-go died")

        c.request("start", provider="p", server="s", config=full)
        c.wait_stage("connected", WAIT)

        # The uplink goes down and comes back with another address. The tunnel
        # is fresh and idle (no traffic since its handshake, no keepalive), so
        # WireGuard has no timer of its own that would make it talk: only the
        # helper can make the server hear from the client again.
        def flap(cap):
            set_link(NS, "veth0", "down")
            set_link(NS, "veth0", "up")
            in_client("ip", "addr", "del", "10.201.1.2/24", "dev", "veth0")
            in_client("ip", "addr", "add", "10.201.1.3/24", "dev", "veth0")
            # IPv6 addresses go with the link; the new one comes back as SLAAC would give it.
            in_client("ip", "-6", "addr", "add", "fd01:1::3/64", "dev", "veth0", "nodad")
            in_client("ip", "route", "replace", "default", "via", "10.201.1.1")
            in_client("ip", "-6", "route", "replace", "default", "via", "fd01:1::1")
            # Nothing is sent before this check and the tunnel has no keepalive, so
            # WireGuard left alone would never speak: only the helper can make it.
            check(wait_until(lambda: server_endpoint().startswith("10.201.1.3:")),
                  f"after the uplink came back with a new address the server hears from the client "
                  f"({server_endpoint()})")
            probe()
            check(ping("10.77.0.1"), "traffic flows through the tunnel after the uplink change")
            # The link coming back joins its addresses' solicited-node groups: a switch
            # that snoops MLD must hear of them to keep delivering neighbour discovery.
            check(wait_until(lambda: any(is_mld(f) for f in pcap_frames(cap.path))),
                  "the uplink's multicast listener reports still leave under the protection")
        leaks_while("across an uplink flap and address change", flap)

        wg_pid = c.request("stage")["pid"]
        state = {}

        def helper_killed(_cap):
            os.kill(int(ENV["TUNNELD_PID"]), signal.SIGKILL)
            check(wait_until(lambda: not os.path.exists(f"/proc/{wg_pid}")), "its wireguard-go ended with it")
            probe()
            # The same state folder, as the service would have.
            proc, client = start_helper("restarted", ENV["TUNNELD_STATE_DIR"])
            helpers.append(proc)
            state["client"] = client
            check(wait_until(lambda: client.request("stage")["stage"] == "connected", WAIT),
                  "the restarted helper brought the tunnel back")
            probe()
        leaks_while("after the helper was killed and while a new one brings the tunnel back", helper_killed)
        check(table_present(), "the restarted helper kept the protection")

        c2 = state["client"]
        c2.request("stop")
        check(wait_until(lambda: not table_present()), "a user's stop lifts the protection")
        with open(RESOLV) as f:
            check(f.read() == f"nameserver {LAN_RESOLVER}\n", "the namespace's own resolv.conf is back after the crash")

        def stopped():
            probe()
            check(ping(LAN_RESOLVER), "the LAN answers again after the stop")
        cap = Capture(GW, "vc")
        stopped()
        cap.stop()
        flowing = cap.leaks()
        normal = any(".53:" in line for line in flowing) and any("fd01:1::1" in line for line in flowing)
        check(normal, "DNS and IPv6 go out as usual after the stop" + ("" if normal else f": {flowing[:20]}"))

        # A stop, then a start at once (a user reconnecting): the stop gives the network back
        # and answers while its device is still going; the start waits for that device (the
        # same name), then comes up under its own protection. What is judged starts with the
        # start's own stages: the stop rightly let traffic out until then.
        c2.request("start", provider="p", server="s", config=full)
        c2.wait_stage("connected", WAIT)
        old_wg = c2.request("stage")["pid"]
        c2.events.clear()

        def stop_then_start(_cap):
            seen = pipelined(c2, ("stop", {}), ("start", {"provider": "p", "server": "s", "config": full}))
            check(seen[:2] == ["disconnecting", "disconnected"], f"the stop is told before the start's reply {seen}")
            c2.wait_stage("connecting", WAIT)
            probe()
            c2.wait_stage("connected", WAIT)
            check(table_present(), "the protection is in force after a stop, then a start at once")
            probe()
            check(ping("10.77.0.1"), "traffic flows through the tunnel after a stop, then a start at once")
            now = c2.request("stage")
            check(now["stage"] == "connected" and now["pid"] != old_wg and not os.path.exists(f"/proc/{old_wg}"),
                  "one wireguard-go, the new one: the old one was ended before the new one took the name")
        leaks_while("after a stop, then a start at once", stop_then_start)

        # The helper killed while its stop's teardown still runs in the background: the
        # network was given back and the stop told, the device not yet gone. Its wireguard-go
        # goes with it, the next helper brings nothing back (the user stopped) and finds no
        # protection to keep, and a start then works on the same name.
        wg = c2.request("stage")["pid"]
        c2.events.clear()
        pipelined(c2, ("stop", {}))
        helper = helpers[-1]
        still_going = os.path.exists(f"/proc/{wg}")
        helper.kill()
        helper.wait()
        check(still_going, "the helper was killed while its old device was still going")
        check(wait_until(lambda: not os.path.exists(f"/proc/{wg}")), "its wireguard-go ended with it")
        check(not table_present(), "the stop had lifted the protection before the crash")
        check(ping(LAN_RESOLVER), "the LAN answers after a crash during the teardown")
        proc, c4 = start_helper("after-teardown-crash", ENV["TUNNELD_STATE_DIR"])
        helpers.append(proc)
        state["c4"] = c4
        stage = c4.request("stage")
        check(stage["stage"] is None and "blocked" not in stage and "unrecovered" not in stage,
              f"the next helper brings nothing back and has nothing it could not undo {stage}")
        check(wait_until(lambda: in_client("ip", "link", "show", "dev", IFNAME).returncode != 0),
              "no interface is left after a crash during the teardown")

        def started_after_teardown_crash(_cap):
            c4.request("start", provider="p", server="s", config=full)
            c4.wait_stage("connecting", WAIT)
            probe()
            c4.wait_stage("connected", WAIT)
            probe()
            check(ping("10.77.0.1"), "a start on the same name works after a crash during the teardown")
        leaks_while("through the next helper after a crash during the teardown", started_after_teardown_crash)
        state["c4"].request("stop")
        check(wait_until(lambda: not table_present()), "the stop lifts the protection again")

        # Without libnftables a full tunnel must not start unprotected.
        proc, c3 = start_helper("no-nft", os.path.join(ENV["NETNS_TMPDIR"], "state-no-nft"), "--nftables-library",
                                    "/nonexistent/libnftables.so.1")
        helpers.append(proc)
        c3.request("start", provider="p", server="s", config=full)
        err = c3.wait_event(lambda e: e.get("event") == "error", WAIT)
        check("nftables is not installed" in err["error"], f"a full tunnel without nftables fails: {err['error']}")
        c3.wait_stage("no_connection", WAIT)
        check(wait_until(lambda: in_client("ip", "link", "show", "dev", IFNAME).returncode != 0),
              "and no interface is left")
        print("all leak protection checks passed")
    finally:
        for proc in helpers:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    if sys.argv[1:] == ["--probe"]:
        probe_here()
    else:
        main()
