#!/usr/bin/env python3
"""A small GTK 3 window for the focus monitor tests: a text entry, a password entry
and a button. Given a widget's name as its argument, it opens with the keyboard focus
already there. It prints "ready" once shown (with an argument: once the window is
active and that widget has the focus), then reads one command a line from standard
input: "entry", "password" or "button" moves the keyboard focus there and prints
"focused <name>"; "quit" (or the end of input) closes it."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="focus test")
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    entry = Gtk.Entry()
    password = Gtk.Entry()
    password.set_visibility(False)
    button = Gtk.Button(label="Press")
    for widget in (entry, password, button):
        box.pack_start(widget, False, False, 0)
    window.add(box)
    window.connect("destroy", Gtk.main_quit)
    targets = {"entry": entry, "password": password, "button": button}

    def reply(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def command(channel, condition):
        line = channel.readline()
        name = line.strip()
        if not line or name == "quit":
            Gtk.main_quit()
            return False
        target = targets.get(name)
        if target is None:
            reply("unknown " + name)
        else:
            # Without a window manager nobody else gives the window the input focus.
            window.present()
            window.get_window().focus(0)
            target.grab_focus()
            reply("focused " + name)
        return True

    first = targets[sys.argv[1]] if len(sys.argv) > 1 else None
    if first is not None:
        first.grab_focus()
    said = []

    def ready(*_):
        if said or (first is not None and not (window.is_active() and first.has_focus())):
            return False
        said.append(True)
        reply("ready")
        return False

    def shown(*_):
        window.get_window().focus(0)
        return ready()

    window.connect("map-event", shown)
    window.connect("notify::is-active", ready)
    window.show_all()
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
    Gtk.main()


if __name__ == "__main__":
    main()
