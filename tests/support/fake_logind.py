#!/usr/bin/python3
"""A small stand-in for logind on a private system bus, for the life-cycle tests.

It owns "org.freedesktop.login1" and serves org.freedesktop.login1.Manager.Inhibit(ssss) -> h
as the real one does: the answer carries one end of a pipe, and the lock is held until every
copy of that end is closed. The test drives it through standard input, one command a line;
each command is answered on standard output once its signal has been sent:

  sleep 0|1          emit PrepareForSleep(b)                          -> ok
  shutdown 0|1       emit PrepareForShutdown(b)                       -> ok
  badsleep           emit PrepareForSleep with a text instead of a boolean (a buggy peer)  -> ok
  inhibitors         the locks still held, as "ok <n>" then, per lock, "what|who|why|mode"
  quit               exit                                             -> ok

"ready" is printed once the name is owned. With --spoof it only sends, from a connection that
is not logind's, PrepareForSleep(true) to every other client of the bus, then exits ("done").
"""
import argparse
import os
import select
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
PATH = "/org/freedesktop/login1"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.locks = []  # (read end, description)

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        read_end, write_end = os.pipe()
        answer = dbus.types.UnixFd(write_end)  # a copy: ours is closed at once
        os.close(write_end)
        self.locks.append((read_end, "|".join([what, who, why, mode])))
        return answer

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, starting):
        pass

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, starting):
        pass

    def held(self):
        kept = []
        for read_end, description in self.locks:
            readable, _, _ = select.select([read_end], [], [], 0)
            if readable and os.read(read_end, 1) == b"":
                os.close(read_end)  # every copy of the other end is closed: released
                continue
            kept.append((read_end, description))
        self.locks = kept
        return [description for _, description in kept]


def spoof(bus):
    own = bus.get_unique_name()
    driver = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    for name in driver.ListNames(dbus_interface="org.freedesktop.DBus"):
        if not name.startswith(":") or name == own:
            continue
        message = dbus.lowlevel.SignalMessage(PATH, MANAGER, "PrepareForSleep")
        message.set_destination(name)
        message.append(True, signature="b")
        bus.send_message(message)
    bus.flush()
    print("done", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spoof", action="store_true")
    arguments = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    if arguments.spoof:
        spoof(bus)
        return
    manager = Manager(bus)
    loop = GLib.MainLoop()

    def command(line):
        words = line.split()
        if words == ["quit"]:
            loop.quit()
            return "ok"
        if len(words) == 2 and words[0] in ("sleep", "shutdown") and words[1] in ("0", "1"):
            signal = manager.PrepareForSleep if words[0] == "sleep" else manager.PrepareForShutdown
            signal(dbus.Boolean(words[1] == "1"))
            return "ok"
        if words == ["badsleep"]:
            message = dbus.lowlevel.SignalMessage(PATH, MANAGER, "PrepareForSleep")
            message.append("yes", signature="s")
            bus.send_message(message)
            return "ok"
        if words == ["inhibitors"]:
            held = manager.held()
            return "\n".join(["ok %d" % len(held)] + held)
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
    bus.request_name("org.freedesktop.login1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
