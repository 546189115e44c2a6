# The program's page in a WebKitGTK view of its own: connects a tab to the given host and prints
# the size and colour the viewer's canvas draws, as one JSON line, or an error line.
#   python3 webkit_viewer.py <page url> <host address> <password>
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, target, password = sys.argv[1:4]
# Far above the normal few seconds, so a busy machine passes too.
LIMIT_S = 120

window = Gtk.Window()
window.set_default_size(1100, 760)
view = WebKit2.WebView()
window.add(view)
window.show_all()

FILL = """
(() => {
  const t = document.querySelector('#target');
  const p = document.querySelector('#password');
  if (!t || !p) return '';
  const set = (el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  set(t, %s);
  set(p, %s);
  return 'filled';
})()
""" % (json.dumps(target), json.dumps(password))

CONNECT = """
(() => {
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Connect' && !x.disabled);
  if (!b) return '';
  b.click();
  return 'clicked';
})()
"""

PROBE = """
(() => {
  const c = document.querySelector('.tab-page:not([hidden]) .viewer canvas');
  if (!c || c.width <= 300) return '';
  const d = c.getContext('2d').getImageData(Math.floor(c.width * 0.3), Math.floor(c.height * 0.3), 1, 1).data;
  return JSON.stringify({ width: c.width, height: c.height, rgb: [d[0], d[1], d[2]], alpha: d[3],
    stats: document.querySelector('.tab-page:not([hidden]) .stats')?.textContent ?? null,
    overlay: document.querySelector('.viewer .overlay')?.textContent ?? null });
})()
"""

steps = [FILL, CONNECT, PROBE]
state = {"step": 0, "busy": False, "last": None}


def done(text):
    print(text, flush=True)
    Gtk.main_quit()


def finished(v, result):
    state["busy"] = False
    try:
        value = v.evaluate_javascript_finish(result).to_string()
    except GLib.Error as err:
        state["last"] = err.message
        return
    if value:
        state["last"] = value
        if state["step"] < len(steps) - 1:
            state["step"] += 1
        elif sum(json.loads(value)["rgb"]) > 0:
            # A canvas still black has not drawn a frame of the picture yet.
            done(value)


def tick():
    if not state["busy"]:
        state["busy"] = True
        view.evaluate_javascript(steps[state["step"]], -1, None, None, None, finished)
    return True


def give_up():
    done(json.dumps({"error": "no picture in time", "step": state["step"], "last": state["last"]}))
    return False


view.load_uri(url)
GLib.timeout_add(250, tick)
GLib.timeout_add_seconds(LIMIT_S, give_up)
Gtk.main()
