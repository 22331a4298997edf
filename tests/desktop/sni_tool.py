#!/usr/bin/python3
"""The other side of the tray protocol, for tests: a StatusNotifierWatcher and a host's calls.

  sni_tool.py watcher              own org.kde.StatusNotifierWatcher on the session bus and keep the
                                   registered items (prints "ready" once the name is owned)
  sni_tool.py items                the watcher's registered items, one per line
  sni_tool.py props SERVICE        the item's properties as JSON (pixmaps as base64 ARGB32)
  sni_tool.py layout SERVICE       the item's menu as JSON, from com.canonical.dbusmenu GetLayout
  sni_tool.py event SERVICE ID [EVENT]
                                   sends the menu an Event ("clicked" unless told) for item ID
  sni_tool.py eventgroup SERVICE ID [EVENT]
                                   the same through EventGroup, as libdbusmenu (waybar, GNOME) does
  sni_tool.py call SERVICE METHOD  calls Activate/ContextMenu/SecondaryActivate at (0, 0)

Every call goes through the session bus as a panel's would; nothing reads the app's memory.
"""
import asyncio
import base64
import json
import sys

from dbus_next import BusType, Message, MessageType, Variant
from dbus_next.aio import MessageBus
from dbus_next.service import PropertyAccess, ServiceInterface, dbus_property, method, signal

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_PATH = "/StatusNotifierItem"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


class Watcher(ServiceInterface):
    def __init__(self, bus):
        super().__init__(WATCHER)
        self._bus = bus
        self._items = []

    @method()
    def RegisterStatusNotifierItem(self, service: "s"):
        if service not in self._items:
            self._items.append(service)
            self.StatusNotifierItemRegistered(service)

    @method()
    def RegisterStatusNotifierHost(self, service: "s"):
        pass

    @dbus_property(access=PropertyAccess.READ)
    def RegisteredStatusNotifierItems(self) -> "as":
        return list(self._items)

    @dbus_property(access=PropertyAccess.READ)
    def IsStatusNotifierHostRegistered(self) -> "b":
        return True

    @dbus_property(access=PropertyAccess.READ)
    def ProtocolVersion(self) -> "i":
        return 0

    @signal()
    def StatusNotifierItemRegistered(self, service) -> "s":
        return service

    @signal()
    def StatusNotifierItemUnregistered(self, service) -> "s":
        return service

    def forget_owner(self, name):
        for service in [s for s in self._items if s.split("/")[0] == name]:
            self._items.remove(service)
            self.StatusNotifierItemUnregistered(service)


async def run_watcher():
    bus = await MessageBus(bus_type=BusType.SESSION).connect()
    watcher = Watcher(bus)
    bus.export("/StatusNotifierWatcher", watcher)

    def on_message(msg):
        if (msg.message_type == MessageType.SIGNAL and msg.member == "NameOwnerChanged"
                and msg.interface == "org.freedesktop.DBus" and msg.body[2] == ""):
            watcher.forget_owner(msg.body[0])

    bus.add_message_handler(on_message)
    await bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                           interface="org.freedesktop.DBus", member="AddMatch", signature="s",
                           body=["type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged'"]))
    await bus.request_name(WATCHER)
    print("ready", flush=True)
    await bus.wait_for_disconnect()


async def call(bus, service, path, interface, member, signature="", body=()):
    reply = await bus.call(Message(destination=service, path=path, interface=interface,
                                   member=member, signature=signature, body=list(body)))
    if reply.message_type == MessageType.ERROR:
        raise SystemExit(f"{member}: {reply.error_name}: {reply.body}")
    return reply.body


def plain(value):
    """D-Bus values as JSON: variants unwrapped, byte arrays as base64."""
    if isinstance(value, Variant):
        return plain(value.value)
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(bytes(value)).decode()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def menu_node(node):
    item_id, props, children = node
    return {"id": item_id, "props": plain(props), "children": [menu_node(c.value) for c in children]}


async def main(argv):
    if argv[0] == "watcher":
        await run_watcher()
        return
    bus = await MessageBus(bus_type=BusType.SESSION).connect()
    if argv[0] == "items":
        (value,) = await call(bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                              "Get", "ss", [WATCHER, "RegisteredStatusNotifierItems"])
        for item in value.value:
            print(item)
    elif argv[0] == "props":
        (props,) = await call(bus, argv[1], ITEM_PATH, "org.freedesktop.DBus.Properties", "GetAll", "s",
                              [ITEM_IFACE])
        print(json.dumps(plain(props)))
    elif argv[0] == "layout":
        (menu_path,) = await call(bus, argv[1], ITEM_PATH, "org.freedesktop.DBus.Properties", "Get", "ss",
                                  [ITEM_IFACE, "Menu"])
        revision, layout = await call(bus, argv[1], menu_path.value, MENU_IFACE, "GetLayout", "iias",
                                      [0, -1, []])
        print(json.dumps({"revision": revision, "menu": menu_path.value, "layout": menu_node(layout)}))
    elif argv[0] in ("event", "eventgroup"):
        (menu_path,) = await call(bus, argv[1], ITEM_PATH, "org.freedesktop.DBus.Properties", "Get", "ss",
                                  [ITEM_IFACE, "Menu"])
        event = argv[3] if len(argv) > 3 else "clicked"
        if argv[0] == "event":
            await call(bus, argv[1], menu_path.value, MENU_IFACE, "Event", "isvu",
                       [int(argv[2]), event, Variant("s", ""), 0])
        else:
            (errors,) = await call(bus, argv[1], menu_path.value, MENU_IFACE, "EventGroup", "a(isvu)",
                                   [[[int(argv[2]), event, Variant("i", 0), 0]]])
            if errors:
                raise SystemExit(f"EventGroup: unknown ids {errors}")
    elif argv[0] == "call":
        await call(bus, argv[1], ITEM_PATH, ITEM_IFACE, argv[2], "ii", [0, 0])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    asyncio.run(main(sys.argv[1:]))
