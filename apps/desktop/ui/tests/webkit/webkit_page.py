# A page in a WebKitGTK 4.1 view of its own, driven over standard input and output, one JSON
# object a line:
#   python3 webkit_page.py <url> <width> <height> [<script run before the page's own>]
# It prints {"ready": <X window id>} once the page has loaded, then answers each request
# {"id": n, "body": "<body of an async function>"} with {"id": n, "value": <its JSON result>}
# or {"id": n, "error": "..."}.
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GdkX11, GLib, Gtk, WebKit2  # noqa: E402,F401

url = sys.argv[1]
width, height = int(sys.argv[2]), int(sys.argv[3])
init = open(sys.argv[4], encoding="utf-8").read() if len(sys.argv) > 4 else None


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


content = WebKit2.UserContentManager()
if init:
    content.add_script(WebKit2.UserScript.new(
        init, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
view = WebKit2.WebView.new_with_user_content_manager(content)
window = Gtk.Window(title="tervalon-webkit-page")
window.set_default_size(width, height)
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.show_all()

loaded = {"done": False}


def on_load(v, event):
    if event == WebKit2.LoadEvent.FINISHED and not loaded["done"]:
        loaded["done"] = True
        say({"ready": window.get_window().get_xid()})


view.connect("load-changed", on_load)


def answer(req_id):
    def finished(v, result):
        try:
            value = v.call_async_javascript_function_finish(result)
            text = value.to_string() if value is not None and not value.is_undefined() else "null"
            say({"id": req_id, "value": json.loads(text)})
        except GLib.Error as err:
            say({"id": req_id, "error": err.message})
        except ValueError as err:
            say({"id": req_id, "error": f"not JSON: {err}"})
    return finished


pending = {"text": b""}


def on_input(fd, condition):
    chunk = os.read(fd, 65536)
    if not chunk:
        Gtk.main_quit()
        return False
    pending["text"] += chunk
    *lines, pending["text"] = pending["text"].split(b"\n")
    for line in lines:
        req = json.loads(line)
        body = "return JSON.stringify(await (async () => {\n%s\n})() ?? null);" % req["body"]
        view.call_async_javascript_function(body, -1, None, None, None, None, answer(req["id"]))
    return True


GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
view.load_uri(url)
Gtk.main()
