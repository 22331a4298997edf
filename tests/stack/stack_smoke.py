"""One connection through the local stack that `scripts/run --no-app` started, the way the app
makes it: sign in to the dev backend, register a fresh WireGuard key pair with POST /devices,
write the configuration text from the answer, start it through merlon-tunneld, wait for
"connected", ping the server through the tunnel from the client namespace, stop.

Reads the stack's coordinates from the MERLON_RUN_* environment variables (the env file of
scripts/run). Standard library only.
"""

import json
import os
import subprocess
import sys
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
from tunneld_client import TunnelClient  # noqa: E402

ENV = os.environ
BACKEND = ENV["MERLON_RUN_BACKEND_URL"]
ANON_KEY = ENV["MERLON_RUN_ANON_KEY"]
SOCKET = ENV["MERLON_RUN_TUNNELD_SOCKET"]
CLIENT_NS = ENV["MERLON_RUN_NETNS_CLIENT"]
SERVER_ADDR = ENV["MERLON_RUN_SERVER_TUNNEL_ADDR"]
BEHIND_ADDR = ENV["MERLON_RUN_BEHIND_HOST_ADDR"]
WG_ENDPOINT = ENV["MERLON_RUN_WG_ENDPOINT"]


def step(text):
    print(f"stack_smoke: {text}", flush=True)


def post(path, body, headers):
    req = urllib.request.Request(BACKEND + path, data=json.dumps(body).encode(), method="POST",
                                 headers=dict(headers, **{"Content-Type": "application/json"}))
    try:
        with urllib.request.urlopen(req, timeout=20) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def wireguard_config(provisioning, private_key):
    """The configuration text exactly as the app builds it from a provisioning answer."""
    if provisioning.get("config"):
        return provisioning["config"]
    device = provisioning["device"]
    server = device["server"]
    addresses = device["assigned_ip"] + "/32"
    if device.get("assigned_ipv6"):
        addresses += ", " + device["assigned_ipv6"] + "/128"
    dns = server.get("dns") or "1.1.1.1"
    allowed = server.get("allowed_ips") or "0.0.0.0/0,::/0"
    keepalive = server.get("keepalive_seconds")
    keepalive = 25 if keepalive is None else keepalive
    return ("[Interface]\nPrivateKey = " + private_key + "\nAddress = " + addresses + "\nDNS = " + dns
            + "\n\n[Peer]\nPublicKey = " + server["wg_public_key"] + "\nEndpoint = " + server["public_ip"]
            + ":" + str(server["wg_port"]) + "\nAllowedIPs = " + allowed
            + "\nPersistentKeepalive = " + str(keepalive) + "\n")


def ping_in_client(address, tries=3):
    for _ in range(tries):
        if subprocess.run(["ip", "netns", "exec", CLIENT_NS, "ping", "-c", "1", "-W", "1", address],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return True
    return False


def main():
    status, session = post("/auth/v1/token?grant_type=password",
                           {"email": "demo@merlon.test", "password": "merlon-demo-2026"},
                           {"apikey": ANON_KEY})
    assert status == 200, f"sign-in answered {status}"
    token = session["access_token"]
    step("signed in as the demo account")

    private_key = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    public_key = subprocess.run(["wg", "pubkey"], input=private_key, capture_output=True, text=True,
                                check=True).stdout.strip()
    status, provisioning = post("/devices",
                                {"device_id": str(uuid.uuid4()), "name": "Merlon Linux", "public_key": public_key},
                                {"Authorization": "Bearer " + token})
    assert status == 201, f"POST /devices answered {status}: {provisioning}"
    server = provisioning["device"]["server"]
    assert f'{server["public_ip"]}:{server["wg_port"]}' == WG_ENDPOINT, \
        f"the dev backend hands out {server['public_ip']}:{server['wg_port']}, not the namespace server"
    step(f"device registered, tunnel address {provisioning['device']['assigned_ip']}")

    # The server's tunnel address is reachable only through the tunnel.
    assert not ping_in_client(SERVER_ADDR, tries=1), "the server's tunnel address answers without a tunnel"

    client = TunnelClient(SOCKET)
    try:
        client.request("hello", version=1)
        client.request("subscribe")
        client.request("start", provider="stack-smoke", server=server["public_ip"],
                       config=wireguard_config(provisioning, private_key))
        waited = client.wait_stage("connected", timeout=30)
        step(f"connected after {waited:.2f} s")
        assert ping_in_client(SERVER_ADDR), f"no answer from {SERVER_ADDR} through the tunnel"
        assert ping_in_client(BEHIND_ADDR), f"no answer from {BEHIND_ADDR} behind the server"
        step(f"ping through the tunnel to {SERVER_ADDR} and {BEHIND_ADDR}")
        client.request("stop")
        client.wait_stage("disconnected", timeout=15)
        step("disconnected")
    finally:
        client.close()
    assert not ping_in_client(SERVER_ADDR, tries=1), "the server's tunnel address still answers after the stop"
    return 0


if __name__ == "__main__":
    sys.exit(main())
