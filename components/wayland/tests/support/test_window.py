#!/usr/bin/python3
# A full-screen GTK 3 window on a Wayland display for the Wayland layer tests: one colour with a
# square of another, and a JSON line on standard output for everything that reaches it.
# Arguments: background RRGGBB, square RRGGBB, square x y width height.
# Standard input takes "colour RRGGBB", "square x y width height", "copy TEXT" (the text to
# the clipboard) and "paste" (the clipboard's text reported).
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def colour(text):
    v = int(text, 16)
    return ((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0


state = {
    "background": colour(sys.argv[1]),
    "square": colour(sys.argv[2]),
    "rect": [int(a) for a in sys.argv[3:7]],
    "ready": False,
    "fullscreen": False,
    "drawn": 0,
    "focused": False,
}


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="tervalon wayland test window")
area = Gtk.DrawingArea()
area.set_can_focus(True)
area.add_events(
    Gdk.EventMask.POINTER_MOTION_MASK
    | Gdk.EventMask.BUTTON_PRESS_MASK
    | Gdk.EventMask.BUTTON_RELEASE_MASK
    | Gdk.EventMask.SCROLL_MASK
    | Gdk.EventMask.SMOOTH_SCROLL_MASK
    | Gdk.EventMask.KEY_PRESS_MASK
    | Gdk.EventMask.KEY_RELEASE_MASK
)
window.add(area)
# Text as a text field gets it: through the toolkit's own input method, which also takes
# Ctrl+Shift+U and a character's code.
im = Gtk.IMContextSimple()
im.connect("commit", lambda ctx, text: report(event="commit", text=text))


def maybe_ready():
    if not state["ready"] and state["fullscreen"] and state["drawn"] > 0:
        state["ready"] = True
        alloc = area.get_allocation()
        report(event="ready", width=alloc.width, height=alloc.height, focused=state["focused"])


def on_draw(widget, cr):
    alloc = widget.get_allocation()
    cr.set_source_rgb(*state["background"])
    cr.rectangle(0, 0, alloc.width, alloc.height)
    cr.fill()
    x, y, w, h = state["rect"]
    cr.set_source_rgb(*state["square"])
    cr.rectangle(x, y, w, h)
    cr.fill()
    state["drawn"] += 1
    GLib.idle_add(lambda: (maybe_ready(), False)[1])
    return False


def on_state(widget, event):
    state["fullscreen"] = bool(event.new_window_state & Gdk.WindowState.FULLSCREEN)
    area.queue_draw()
    return False


def on_motion(widget, event):
    report(event="motion", x=round(event.x), y=round(event.y))
    return True


def on_enter(widget, event):
    # The pointer's first position over the window comes as an enter, not a motion.
    report(event="enter", x=round(event.x), y=round(event.y))
    return True


def on_button(widget, event):
    kinds = {
        Gdk.EventType.BUTTON_PRESS: "press",
        Gdk.EventType.DOUBLE_BUTTON_PRESS: "double",
        Gdk.EventType.TRIPLE_BUTTON_PRESS: "triple",
        Gdk.EventType.BUTTON_RELEASE: "release",
    }
    report(event="button", button=event.button, kind=kinds.get(event.type, "other"),
           x=round(event.x), y=round(event.y))
    return True


def on_scroll(widget, event):
    names = {
        Gdk.ScrollDirection.UP: "up",
        Gdk.ScrollDirection.DOWN: "down",
        Gdk.ScrollDirection.LEFT: "left",
        Gdk.ScrollDirection.RIGHT: "right",
    }
    if event.direction == Gdk.ScrollDirection.SMOOTH:
        ok, dx, dy = event.get_scroll_deltas()
        report(event="scroll", direction="smooth", dx=dx, dy=dy)
    else:
        report(event="scroll", direction=names.get(event.direction, "other"))
    return True


def on_key(widget, event):
    im.filter_keypress(event)
    pressed = event.type == Gdk.EventType.KEY_PRESS
    ch = Gdk.keyval_to_unicode(event.keyval)
    control = bool(event.state & Gdk.ModifierType.CONTROL_MASK)
    report(event="key", pressed=pressed, keyval=Gdk.keyval_name(event.keyval) or "",
           code=event.hardware_keycode,
           shift=bool(event.state & Gdk.ModifierType.SHIFT_MASK), control=control,
           text=chr(ch) if pressed and ch and not control else "")
    return True


def on_focus(widget, event):
    state["focused"] = bool(event.in_)
    report(event="focus", focused=state["focused"])
    maybe_ready()
    return False


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    parts = line.split()
    if parts and parts[0] == "colour":
        state["background"] = colour(parts[1])
    elif parts and parts[0] == "copy":
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(line.split(" ", 1)[1].rstrip("\n"), -1)
    elif parts and parts[0] == "paste":
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).request_text(
            lambda clip, text: report(event="pasted", text=text or ""))
    elif parts and parts[0] == "square":
        state["rect"] = [int(a) for a in parts[1:5]]
    area.queue_draw()
    report(event="done", command=parts[0] if parts else "")
    return True


area.connect("draw", on_draw)
area.connect("motion-notify-event", on_motion)
area.connect("enter-notify-event", on_enter)
area.connect("button-press-event", on_button)
area.connect("button-release-event", on_button)
area.connect("scroll-event", on_scroll)
area.connect("key-press-event", on_key)
area.connect("key-release-event", on_key)
window.connect("window-state-event", on_state)
window.connect("focus-in-event", on_focus)
window.connect("focus-out-event", on_focus)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
window.fullscreen()
window.show_all()
area.grab_focus()
im.set_client_window(area.get_window())
im.focus_in()
Gtk.main()
