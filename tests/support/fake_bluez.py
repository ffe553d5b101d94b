#!/usr/bin/python3
"""A small stand-in for BlueZ on a private system bus, for the Bluetooth tests.

It owns "org.bluez", serves the object manager at "/" with org.bluez.Adapter1 objects under
/org/bluez (and one object with another interface, as BlueZ has), and emits InterfacesAdded,
InterfacesRemoved and PropertiesChanged as the real one does. The test drives it through
standard input, one command a line; each command is answered "ok" (or "error ...") on
standard output once its signal has been sent:

  power <name> 0|1     set Powered of /org/bluez/<name>
  add <name> 0|1       add an adapter
  remove <name>        remove an adapter
  badpower <name>      emit PropertiesChanged with Powered as a text (a buggy or hostile peer)
  quit                 exit

Started with --adapter name:0|1 (repeatable). "ready" is printed once the name is owned.
With --spoof it only sends, to every other client of the bus, a PropertiesChanged signal that
claims /org/bluez/hci0 is powered off, then exits ("done").
With --no-name it serves the objects without owning "org.bluez"; with --no-object-manager it
owns the name but serves no object manager; with --powered-as-text GetManagedObjects reports
Powered as a text.
"""
import argparse
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ADAPTER = "org.bluez.Adapter1"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"


POWERED_AS_TEXT = False


class Adapter(dbus.service.Object):
    def __init__(self, bus, name, powered):
        self.path = "/org/bluez/" + name
        self.name = name
        self.powered = powered
        super().__init__(bus, self.path)

    def properties(self):
        powered = dbus.String("yes") if POWERED_AS_TEXT else dbus.Boolean(self.powered)
        return dbus.Dictionary(
            {
                "Address": dbus.String("00:1A:7D:DA:71:%02X" % (len(self.name) % 256)),
                "Name": dbus.String(self.name),
                "Powered": powered,
                "Discoverable": dbus.Boolean(False),
            },
            signature="sv",
        )

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set_powered(self, powered):
        self.powered = powered
        self.PropertiesChanged(ADAPTER, dbus.Dictionary({"Powered": dbus.Boolean(powered)}, signature="sv"),
                               dbus.Array([], signature="s"))


class Root(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/")
        self.adapters = {}

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = dbus.Dictionary({}, signature="oa{sa{sv}}")
        objects[dbus.ObjectPath("/org/bluez")] = dbus.Dictionary(
            {"org.bluez.AgentManager1": dbus.Dictionary({}, signature="sv")}, signature="sa{sv}")
        for adapter in self.adapters.values():
            objects[dbus.ObjectPath(adapter.path)] = dbus.Dictionary({ADAPTER: adapter.properties()}, signature="sa{sv}")
        return objects

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


def spoof(bus):
    own = bus.get_unique_name()
    driver = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    names = driver.ListNames(dbus_interface="org.freedesktop.DBus")
    for name in names:
        if not name.startswith(":") or name == own:
            continue
        message = dbus.lowlevel.SignalMessage("/org/bluez/hci0", PROPERTIES, "PropertiesChanged")
        message.set_destination(name)
        message.append(ADAPTER, dbus.Dictionary({"Powered": dbus.Boolean(False)}, signature="sv"),
                       dbus.Array([], signature="s"), signature="sa{sv}as")
        bus.send_message(message)
    bus.flush()
    print("done", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adapter", action="append", default=[])
    parser.add_argument("--spoof", action="store_true")
    parser.add_argument("--no-name", action="store_true")
    parser.add_argument("--no-object-manager", action="store_true")
    parser.add_argument("--powered-as-text", action="store_true")
    arguments = parser.parse_args()
    global POWERED_AS_TEXT
    POWERED_AS_TEXT = arguments.powered_as_text

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    if arguments.spoof:
        spoof(bus)
        return

    root = Root(bus) if not arguments.no_object_manager else None
    if root is None:
        class Nothing:
            adapters = {}
        root = Nothing()
    for spec in arguments.adapter:
        name, _, powered = spec.partition(":")
        root.adapters[name] = Adapter(bus, name, powered == "1")

    loop = GLib.MainLoop()

    def command(line):
        words = line.split()
        if not words:
            return "error empty"
        if words[0] == "quit":
            loop.quit()
            return "ok"
        if words[0] == "power" and len(words) == 3 and words[1] in root.adapters:
            root.adapters[words[1]].set_powered(words[2] == "1")
            return "ok"
        if words[0] == "badpower" and len(words) == 2 and words[1] in root.adapters:
            root.adapters[words[1]].PropertiesChanged(
                ADAPTER, dbus.Dictionary({"Powered": dbus.String("no")}, signature="sv"), dbus.Array([], signature="s"))
            return "ok"
        if words[0] == "add" and len(words) == 3 and words[1] not in root.adapters:
            adapter = Adapter(bus, words[1], words[2] == "1")
            root.adapters[words[1]] = adapter
            root.InterfacesAdded(dbus.ObjectPath(adapter.path),
                                 dbus.Dictionary({ADAPTER: adapter.properties()}, signature="sa{sv}"))
            return "ok"
        if words[0] == "remove" and len(words) == 2 and words[1] in root.adapters:
            adapter = root.adapters.pop(words[1])
            adapter.remove_from_connection()
            root.InterfacesRemoved(dbus.ObjectPath(adapter.path), dbus.Array([ADAPTER, PROPERTIES], signature="s"))
            return "ok"
        return "error " + line

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:  # the test went away
            loop.quit()
            return False
        answer = command(line.strip())
        bus.flush()
        print(answer, flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    if not arguments.no_name:
        bus.request_name("org.bluez", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
