#!/usr/bin/env python3
"""A stand-in for NetworkManager's DNS side on a private system bus, for the fault cases.

Usage: fake_networkmanager.py BUS_DIR [INITIAL_GLOBAL_DNS_JSON]

Starts a D-Bus daemon of its own (as fake_logind.py does), claims org.freedesktop.NetworkManager
and prints "address ADDRESS" then "ready". It serves the global DNS configuration
(GlobalDnsConfiguration, a{sv} with "searches" and "domains" -> {"*": {"servers": [...]}}),
Reload(flags) and the DNS manager's Mode ("default") and RcManager ("file").

Commands on standard input, each answered with one line:
  refuse      later changes of the global DNS are refused (as with a [global-dns] section
              in NetworkManager.conf) -> "refusing"
  accept      they are taken again -> "accepting"
  vanish      gives up the name (NetworkManager stopped) -> "gone"
  return      takes the name again -> "back"
  show        -> "global JSON" (the configuration now, sorted keys)
  set JSON    sets it as someone else would -> "set"
  reloads     -> "reloads N" (Reload calls with the resolv.conf flag so far)
  freeze S    answers nothing on the bus for S seconds (a NetworkManager that hangs) -> "frozen"
  slow-set S  the next change of the global DNS is carried out, and answered, only after S
              seconds, during which nothing else on the bus is answered -> "slow"
End of input or SIGTERM ends it and its bus daemon (by PID).
"""

import asyncio
import json
import os
import signal
import sys
import time

from dbus_next import DBusError, Variant
from dbus_next.aio import MessageBus
from dbus_next.service import PropertyAccess, ServiceInterface, dbus_property, method

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_logind import start_bus  # noqa: E402

NAME = "org.freedesktop.NetworkManager"


def plain(value):
    """A{sv} as NetworkManager's clients send it, as plain Python values."""
    if isinstance(value, Variant):
        return plain(value.value)
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def variants(config):
    """Plain values back to a{sv}: dictionaries a{sv}, lists as, strings s."""
    out = {}
    for key, value in config.items():
        if isinstance(value, dict):
            out[key] = Variant("a{sv}", variants(value))
        elif isinstance(value, list):
            out[key] = Variant("as", [str(v) for v in value])
        else:
            out[key] = Variant("s", str(value))
    return out


class Manager(ServiceInterface):
    def __init__(self, initial):
        super().__init__("org.freedesktop.NetworkManager")
        self.global_dns = initial
        self.refusing = False
        self.reloads = 0
        self.set_delay = 0.0

    @dbus_property(access=PropertyAccess.READWRITE)
    def GlobalDnsConfiguration(self) -> "a{sv}":
        return variants(self.global_dns)

    @GlobalDnsConfiguration.setter
    def GlobalDnsConfiguration(self, value: "a{sv}"):
        if self.refusing:
            raise DBusError("org.freedesktop.NetworkManager.Settings.Error.NotAllowed",
                            "Global DNS configuration already set via configuration file")
        if self.set_delay:
            time.sleep(self.set_delay)
            self.set_delay = 0.0
        self.global_dns = plain(value)

    @method()
    def Reload(self, flags: "u"):
        if flags & 0x2:
            self.reloads += 1


class DnsManager(ServiceInterface):
    def __init__(self):
        super().__init__("org.freedesktop.NetworkManager.DnsManager")

    @dbus_property(access=PropertyAccess.READ)
    def Mode(self) -> "s":
        return "default"

    @dbus_property(access=PropertyAccess.READ)
    def RcManager(self) -> "s":
        return "file"


async def serve(address, initial):
    bus = await MessageBus(bus_address=address).connect()
    manager = Manager(initial)
    bus.export("/org/freedesktop/NetworkManager", manager)
    bus.export("/org/freedesktop/NetworkManager/DnsManager", DnsManager())
    await bus.request_name(NAME)
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        command, _, arg = line.strip().partition(" ")
        if command == "refuse":
            manager.refusing = True
            answer = "refusing"
        elif command == "accept":
            manager.refusing = False
            answer = "accepting"
        elif command == "vanish":
            await bus.release_name(NAME)
            answer = "gone"
        elif command == "return":
            await bus.request_name(NAME)
            answer = "back"
        elif command == "show":
            answer = "global " + json.dumps(manager.global_dns, sort_keys=True)
        elif command == "set":
            manager.global_dns = json.loads(arg)
            answer = "set"
        elif command == "freeze":
            print("frozen", flush=True)
            time.sleep(float(arg))
            continue
        elif command == "slow-set":
            manager.set_delay = float(arg)
            answer = "slow"
        elif command == "reloads":
            answer = f"reloads {manager.reloads}"
        else:
            answer = "unknown"
        print(answer, flush=True)


def main():
    initial = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    daemon, address = start_bus(sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        print(f"address {address}", flush=True)
        asyncio.run(serve(address, initial))
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
