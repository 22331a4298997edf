#!/usr/bin/env python3
"""A stand-in for logind on a private system bus, for suspend and resume tests.

Usage: fake_logind.py BUS_DIR

Starts a D-Bus daemon of its own listening on BUS_DIR/system_bus_socket, claims
org.freedesktop.login1 on it and prints "address ADDRESS" then "ready". Each line
"sleep" or "resume" on its standard input emits logind's
org.freedesktop.login1.Manager.PrepareForSleep(true or false) and prints "sent sleep"
or "sent resume" once the signal has left. End of input or SIGTERM ends it and its
bus daemon (by PID).
"""

import asyncio
import os
import signal
import subprocess
import sys

from dbus_next.aio import MessageBus
from dbus_next.service import ServiceInterface, signal as dbus_signal

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class Manager(ServiceInterface):
    def __init__(self):
        super().__init__("org.freedesktop.login1.Manager")

    @dbus_signal()
    def PrepareForSleep(self, start) -> "b":
        return start


def start_bus(bus_dir):
    config = os.path.join(bus_dir, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG.format(socket=os.path.join(bus_dir, "system_bus_socket")))
    daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}",
                               "--print-address=1"], stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        daemon.kill()
        daemon.wait()
        sys.exit("the bus daemon did not start")
    return daemon, address


async def serve(address):
    bus = await MessageBus(bus_address=address).connect()
    manager = Manager()
    bus.export("/org/freedesktop/login1", manager)
    await bus.request_name("org.freedesktop.login1")
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        command = line.strip()
        if command not in ("sleep", "resume"):
            continue
        manager.PrepareForSleep(command == "sleep")
        # A round trip behind the signal: once answered, the bus has the signal.
        await bus.introspect("org.freedesktop.DBus", "/org/freedesktop/DBus")
        print(f"sent {command}", flush=True)


def main():
    daemon, address = start_bus(sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        print(f"address {address}", flush=True)
        asyncio.run(serve(address))
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
