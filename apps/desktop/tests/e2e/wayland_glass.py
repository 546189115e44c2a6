#!/usr/bin/python3
# What a headless mutter shows, and a pointer and keyboard in it, for end-to-end tests: one
# remote-desktop session of mutter's own (a screen cast of the monitor with input), held while
# this runs. Run inside the session's environment.
#
# stdout: "ready WxH" once the stream is there, then one answer per question.
# stdin:
#   "find RRGGBB" -> "found X Y W H" or "found none": the bounding box of the largest patch of
#       touching pixels within 24 of the colour in every channel (every second pixel looked at)
#   "look X Y W H RRGGBB" -> "look <pixels> <like>"
#   "click X Y" -> "clicked"          (left button, after a move there)
#   "type TEXT" -> "typed"            (the rest of the line, as key symbols)
#   "key NAME[+NAME]" -> "keyed"       (e.g. Tab, Return, Control_L+a)
#   "shot PATH" -> "shot"             (a PNG of the screen)
import os
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import Gdk, GdkPixbuf, Gio, GLib  # noqa: E402

RD = 'org.gnome.Mutter.RemoteDesktop'
SC = 'org.gnome.Mutter.ScreenCast'
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(dest, path, iface, method, args=None):
    return bus.call_sync(dest, path, iface, method, args, None, Gio.DBusCallFlags.NONE, -1, None)


def tell(dest, path, iface, method, args):
    # Input without waiting for the answer, in order.
    bus.call(dest, path, iface, method, args, None, Gio.DBusCallFlags.NONE, -1, None, None, None)


session = call(RD, '/org/gnome/Mutter/RemoteDesktop', RD, 'CreateSession').unpack()[0]
sid = call(RD, session, 'org.freedesktop.DBus.Properties', 'Get',
           GLib.Variant('(ss)', (RD + '.Session', 'SessionId'))).unpack()[0]
cast = call(SC, '/org/gnome/Mutter/ScreenCast', SC, 'CreateSession',
            GLib.Variant('(a{sv})', ({'remote-desktop-session-id': GLib.Variant('s', sid)},))).unpack()[0]
stream = call(SC, cast, SC + '.Session', 'RecordMonitor',
              GLib.Variant('(sa{sv})', ('', {'cursor-mode': GLib.Variant('u', 0)}))).unpack()[0]
node = []
bus.signal_subscribe(SC, SC + '.Stream', 'PipeWireStreamAdded', stream, None, Gio.DBusSignalFlags.NONE,
                     lambda *a: node.append(a[5].unpack()[0]))
call(RD, session, RD + '.Session', 'Start')
ctx = GLib.MainContext.default()
deadline = time.monotonic() + 60
while not node and time.monotonic() < deadline:
    ctx.iteration(True)
if not node:
    sys.exit('no stream from mutter')

shot_dir = tempfile.mkdtemp(prefix='tervalon-glass-')


def grab():
    path = os.path.join(shot_dir, 'shot.png')
    subprocess.run(['gst-launch-1.0', '-q', 'pipewiresrc', f'path={node[0]}', 'num-buffers=1', '!',
                    'videoconvert', '!', 'pngenc', '!', 'filesink', f'location={path}'],
                   check=True, timeout=60, stdout=subprocess.DEVNULL)
    return GdkPixbuf.Pixbuf.new_from_file(path), path


def like(px, o, want):
    return all(abs(px[o + k] - want[k]) <= 24 for k in range(3))


def rgb(hexa):
    return [int(hexa[i:i + 2], 16) for i in (0, 2, 4)]


first, _ = grab()
print(f'ready {first.get_width()}x{first.get_height()}', flush=True)


def key(sym, down):
    tell(RD, session, RD + '.Session', 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (sym, down)))


# The seat takes its keyboard on the first key event, which the client then misses.
key(Gdk.KEY_Shift_L, True)
key(Gdk.KEY_Shift_L, False)
time.sleep(0.1)

for line in sys.stdin:
    words = line.rstrip('\n').split(' ')
    cmd = words[0]
    if cmd in ('find', 'look'):
        pb, _ = grab()
        px = pb.get_pixels()
        n, stride = pb.get_n_channels(), pb.get_rowstride()
        if cmd == 'find':
            want = rgb(words[1])
            # Every second pixel; the largest patch of them that touch, so that stray pixels of
            # that colour elsewhere (the edges of a logo or a link) do not widen the box.
            w2, h2 = (pb.get_width() + 1) // 2, (pb.get_height() + 1) // 2
            hit = bytearray(w2 * h2)
            for y in range(h2):
                row = 2 * y * stride
                for x in range(w2):
                    hit[y * w2 + x] = like(px, row + 2 * x * n, want)
            best, box = 0, None
            for start in range(w2 * h2):
                if hit[start] != 1:
                    continue
                hit[start] = 2
                todo, size = [start], 0
                x0 = y0 = 1 << 30
                x1 = y1 = -1
                while todo:
                    i = todo.pop()
                    size += 1
                    x, y = i % w2, i // w2
                    x0, y0, x1, y1 = min(x0, x), min(y0, y), max(x1, x), max(y1, y)
                    for j in ((i - 1) if x > 0 else -1, (i + 1) if x + 1 < w2 else -1, i - w2, i + w2):
                        if 0 <= j < w2 * h2 and hit[j] == 1:
                            hit[j] = 2
                            todo.append(j)
                if size > best:
                    best, box = size, (2 * x0, 2 * y0, 2 * (x1 - x0) + 1, 2 * (y1 - y0) + 1)
            print('found none' if box is None else 'found %d %d %d %d' % box, flush=True)
        else:
            x, y, w, h = map(int, words[1:5])
            want = rgb(words[5])
            total = hits = 0
            for yy in range(y, y + h):
                for xx in range(x, x + w):
                    total += 1
                    hits += like(px, yy * stride + xx * n, want)
            print(f'look {total} {hits}', flush=True)
    elif cmd == 'click':
        x, y = float(words[1]), float(words[2])
        # A move next to it first: a surface that came under a still pointer hears of it only then.
        for mx in (x - 10, x):
            tell(RD, session, RD + '.Session', 'NotifyPointerMotionAbsolute', GLib.Variant('(sdd)', (stream, mx, y)))
            bus.flush_sync(None)
            time.sleep(0.1)
        for down in (True, False):
            tell(RD, session, RD + '.Session', 'NotifyPointerButton', GLib.Variant('(ib)', (0x110, down)))
        bus.flush_sync(None)
        print('clicked', flush=True)
    elif cmd == 'type':
        for ch in line.rstrip('\n')[5:]:
            sym = Gdk.unicode_to_keyval(ord(ch))
            key(sym, True)
            key(sym, False)
            time.sleep(0.02)
        bus.flush_sync(None)
        print('typed', flush=True)
    elif cmd == 'key':
        syms = [Gdk.keyval_from_name(k) for k in words[1].split('+')]
        for s in syms:
            key(s, True)
        for s in reversed(syms):
            key(s, False)
        bus.flush_sync(None)
        print('keyed', flush=True)
    elif cmd == 'shot':
        _, path = grab()
        os.replace(path, words[1])
        print('shot', flush=True)
    else:
        print(f'unknown {cmd}', flush=True)
call(RD, session, RD + '.Session', 'Stop')
