"""A small client of merlon-tunneld's line protocol (see tunneld/PROTOCOL.md).

Used by the namespace test and the benchmark. Standard library only.

    c = TunnelClient(socket_path)
    c.request("hello", version=1)        # -> reply dict; raises RequestError when ok is false
    c.request("subscribe")
    c.request("start", provider="...", server="...", config=text)
    c.wait_stage("connected", timeout=15) # -> seconds waited
"""

import json
import socket
import time


class RequestError(Exception):
    def __init__(self, reply):
        super().__init__(reply.get("error", "request failed"))
        self.reply = reply


class TunnelClient:
    def __init__(self, path, timeout=60.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        self.events = []  # unread events, oldest first
        self.next_id = 1

    def close(self):
        self.sock.close()

    def read_message(self, timeout):
        """Next JSON line from the helper, or None when it closed the connection."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no message from merlon-tunneld in time")
            self.sock.settimeout(remaining)
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def send_raw(self, data):
        self.sock.sendall(data)

    def request(self, op, timeout=60.0, **fields):
        rid = self.next_id
        self.next_id += 1
        self.send_raw(json.dumps(dict(fields, id=rid, op=op)).encode() + b"\n")
        while True:
            msg = self.read_message(timeout)
            if msg is None:
                raise ConnectionError("merlon-tunneld closed the connection")
            if "event" in msg:
                self.events.append(msg)
                continue
            if msg.get("id") != rid:
                raise AssertionError(f"reply for another request: {msg}")
            if not msg.get("ok"):
                raise RequestError(msg)
            return msg

    def wait_event(self, predicate, timeout=15.0):
        """Returns the first unread event matching predicate; earlier ones are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            while self.events:
                ev = self.events.pop(0)
                if predicate(ev):
                    return ev
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("expected event did not arrive")
            msg = self.read_message(remaining)
            if msg is None:
                raise ConnectionError("merlon-tunneld closed the connection")
            if "event" in msg:
                self.events.append(msg)

    def wait_stage(self, stage, timeout=15.0):
        start = time.monotonic()
        self.wait_event(lambda e: e.get("event") == "stage" and e.get("stage") == stage, timeout)
        return time.monotonic() - start


def make_config(private_key, server_public_key, endpoint, allowed_ips, dns="10.66.0.1",
                address="10.66.0.2/32, fd66::2/128", keepalive=25):
    """A configuration text in the form the app generates."""
    text = (f"[Interface]\nPrivateKey = {private_key}\nAddress = {address}\n")
    if dns:
        text += f"DNS = {dns}\n"
    text += (f"\n[Peer]\nPublicKey = {server_public_key}\nEndpoint = {endpoint}\n"
             f"AllowedIPs = {allowed_ips}\nPersistentKeepalive = {keepalive}\n")
    return text
