# A page in a WebKitGTK 4.1 view of its own, driven over standard input and output, one JSON
# object a line:
#   python3 webkit_page.py <url> <width> <height> [<script run before the page's own>]
# With TERVALON_TEST_INPUT_METHOD set, the view's input method is one the test plans with
# {"id": n, "plan": [steps]} (see PlannedInputMethod).
# It prints {"ready": <X window id>} once the page has loaded, then answers each request
# {"id": n, "body": "<body of an async function>"} with {"id": n, "value": <its JSON result>}
# or {"id": n, "error": "..."}.
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GdkX11, GLib, Gtk, WebKit2  # noqa: E402,F401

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


class PlannedInputMethod(WebKit2.InputMethodContext):
    """An input method whose output is planned by the test: each key press while a plan is set is
    taken by it and gives the plan's next step, a changed composition {"preedit": text} or a
    commit {"commit": text} (which ends a composition under way)."""

    def __init__(self):
        super().__init__()
        self.plan = []
        self.preedit = ""

    def do_filter_key_event(self, event):
        if not self.plan:
            return False
        if event.type != Gdk.EventType.KEY_PRESS:
            return True
        step = self.plan.pop(0)
        if "preedit" in step:
            if not self.preedit:
                self.emit("preedit-started")
            self.preedit = step["preedit"]
            self.emit("preedit-changed")
        else:
            was = self.preedit
            self.preedit = ""
            if was:
                self.emit("preedit-changed")
            self.emit("committed", step["commit"])
            if was:
                self.emit("preedit-finished")
        return True

    def do_get_preedit(self):
        return self.preedit, [], len(self.preedit)

    def do_reset(self):
        self.preedit = ""


input_method = None
if os.environ.get("TERVALON_TEST_INPUT_METHOD"):
    input_method = PlannedInputMethod()
    view.set_input_method_context(input_method)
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
        if "plan" in req:
            input_method.plan = list(req["plan"])
            say({"id": req["id"], "value": len(input_method.plan)})
            continue
        body = "return JSON.stringify(await (async () => {\n%s\n})() ?? null);" % req["body"]
        view.call_async_javascript_function(body, -1, None, None, None, None, answer(req["id"]))
    return True


GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
view.load_uri(url)
Gtk.main()
