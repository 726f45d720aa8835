#!/usr/bin/python3
"""The window of the demo desktop that ./oxae run starts on its virtual screen: a text
field and a password field (clicking into either opens the viewer's on-screen keyboard)
and a toggle that plays a short chime over and over through PulseAudio (what a viewer
with sound on hears).

usage: demo-window.py [--play]   (--play: the chime is on from the start)"""

import array
import math
import os
import signal
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

RATE = 48000
CHANNELS = 2
TITLE = "Oxae demo"


def chime():
    """One round of the chime as signed 16-bit little-endian stereo: a rising
    arpeggio of soft bell tones, then a rest, about 2.4 s in all."""
    # C6 E6 G6, then C7 held a little longer.
    notes = [(0.00, 1046.50), (0.16, 1318.51), (0.32, 1567.98), (0.48, 2093.00)]
    length = int(RATE * 2.4)
    mix = [0.0] * length
    for start, frequency in notes:
        first = int(start * RATE)
        ring = int(RATE * 1.4)
        step = 2 * math.pi * frequency / RATE
        for i in range(min(ring, length - first)):
            t = i / RATE
            # A few milliseconds of attack avoid a click; the decay makes it a bell.
            envelope = min(1.0, t / 0.004) * math.exp(-t * 4.0)
            phase = step * i
            mix[first + i] += envelope * (math.sin(phase) + 0.25 * math.sin(2 * phase) + 0.08 * math.sin(3 * phase))
    peak = max(abs(v) for v in mix) or 1.0
    scale = 0.3 * 32767 / peak
    samples = array.array("h")
    for v in mix:
        s = int(v * scale)
        samples.append(s)
        samples.append(s)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples.tobytes()


class player:
    """Feeds the chime, round after round, to a pacat process on the default sound server.
    pacat reads as fast as it plays, so the pipe paces the writes; if this process dies
    first, pacat sees the end of its input and ends too."""

    def __init__(self, on_failure):
        self._sound = None
        self._process = None
        self._watch = None
        self._offset = 0
        self._on_failure = on_failure

    def playing(self):
        return self._process is not None

    def start(self):
        if self._process:
            return True
        if self._sound is None:
            self._sound = chime()
        try:
            self._process = subprocess.Popen(
                ["pacat", "--playback", "--raw", "--format=s16le", "--rate=%d" % RATE, "--channels=%d" % CHANNELS,
                 "--client-name=" + TITLE, "--stream-name=Chime", "--latency-msec=100"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        except OSError as error:
            print("demo window: cannot start pacat: %s" % error, file=sys.stderr)
            self._process = None
            return False
        os.set_blocking(self._process.stdin.fileno(), False)
        self._offset = 0
        self._watch = GLib.io_add_watch(self._process.stdin.fileno(), GLib.PRIORITY_DEFAULT,
                                        GLib.IO_OUT | GLib.IO_ERR | GLib.IO_HUP, self._feed)
        return True

    def stop(self):
        if self._watch is not None:
            GLib.source_remove(self._watch)
            self._watch = None
        process, self._process = self._process, None
        if process is None:
            return
        process.terminate()
        try:
            process.stdin.close()
        except OSError:
            pass
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def _feed(self, fd, condition):
        if condition & (GLib.IO_ERR | GLib.IO_HUP):
            return self._ended()
        try:
            while True:
                written = os.write(fd, self._sound[self._offset:self._offset + 65536])
                self._offset = (self._offset + written) % len(self._sound)
        except BlockingIOError:
            return True
        except OSError:
            return self._ended()

    def _ended(self):
        # pacat went away (no sound server, say): say so and show the toggle off.
        process = self._process
        self._watch = None
        self.stop()
        code = process.returncode if process else None
        print("demo window: pacat ended (exit code %s); is a sound server running?" % code, file=sys.stderr)
        self._on_failure()
        return False


def main():
    play = "--play" in sys.argv[1:]
    window = Gtk.Window(title=TITLE)
    window.set_default_size(380, -1)
    window.move(560, 460)
    grid = Gtk.Grid(row_spacing=10, column_spacing=12, margin=18)
    heading = Gtk.Label(xalign=0)
    heading.set_markup("<b>Oxae demo</b>\nClick a field: the viewer's keyboard opens.")
    grid.attach(heading, 0, 0, 2, 1)
    entry = Gtk.Entry(placeholder_text="Type here", hexpand=True)
    password = Gtk.Entry(placeholder_text="Password", visibility=False, input_purpose=Gtk.InputPurpose.PASSWORD)
    grid.attach(Gtk.Label(label="Text", xalign=1), 0, 1, 1, 1)
    grid.attach(entry, 1, 1, 1, 1)
    grid.attach(Gtk.Label(label="Password", xalign=1), 0, 2, 1, 1)
    grid.attach(password, 1, 2, 1, 1)
    toggle = Gtk.ToggleButton(label="Play a sound")
    grid.attach(toggle, 0, 3, 2, 1)
    window.add(grid)

    def failed():
        toggle.set_active(False)
        toggle.set_label("Play a sound (the sound server did not take it)")

    sound = player(failed)

    def toggled(button):
        if button.get_active():
            if not sound.start():
                button.set_active(False)
                return
            button.set_label("Playing a chime (click to stop)")
        else:
            sound.stop()
            button.set_label("Play a sound")

    toggle.connect("toggled", toggled)

    # With no window manager on the virtual screen nobody gives the window the input
    # focus: it takes it when shown and whenever it is clicked, so that typing reaches
    # it and the accessibility bus reports its focused field.
    def take_focus(widget, event):
        gdk_window = window.get_window()
        if gdk_window is not None:
            gdk_window.focus(event.get_time() if event else Gdk.CURRENT_TIME)
        return False

    for widget in (window, entry, password, toggle):
        widget.connect("button-press-event", take_focus)
    window.connect("map-event", take_focus)

    def quit_(*_):
        Gtk.main_quit()
        return False

    window.connect("destroy", quit_)
    for number in (signal.SIGTERM, signal.SIGHUP):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, number, quit_)

    window.show_all()
    # The toggle, not a text field, starts with the focus: the keyboard opens only on a click.
    toggle.grab_focus()
    if play:
        toggle.set_active(True)
    try:
        Gtk.main()
    finally:
        sound.stop()


if __name__ == "__main__":
    main()
