#!/usr/bin/python3
"""A desktop's tray host and notification daemon on the test's private session bus.

Owns org.kde.StatusNotifierWatcher and org.freedesktop.Notifications and prints one JSON line
per thing the program does to them: {"registered": name}, {"notify": {...}}. Arguments:
"--no-watcher" leaves the watcher out; "--markup" makes the daemon read markup in bodies.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def say(record):
    print(json.dumps(record, ensure_ascii=False), flush=True)


class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        say({"registered": str(service), "sender": str(sender)})
        self.StatusNotifierItemRegistered(service)

    @dbus.service.signal("org.kde.StatusNotifierWatcher", signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass


class Notifications(dbus.service.Object):
    def __init__(self, bus, path, markup):
        super().__init__(bus, path)
        self.count = 0
        self.markup = markup

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.count += 1
        say({"notify": {"app": str(app), "summary": str(summary), "body": str(body)}})
        return self.count

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.markup else ["body"]

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-desktop", "tests", "1", "1.2")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = [dbus.service.BusName("org.freedesktop.Notifications", bus)]
    Notifications(bus, "/org/freedesktop/Notifications", "--markup" in sys.argv)
    if "--no-watcher" not in sys.argv:
        names.append(dbus.service.BusName("org.kde.StatusNotifierWatcher", bus))
        Watcher(bus, "/StatusNotifierWatcher")
    say({"ready": True})
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
