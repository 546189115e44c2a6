/*
 * Stands in for an application in the tests: a focused window over the whole screen that keeps the
 * input events it gets. Events are read only inside wait_for and settle, so `events` does not grow
 * between those calls, and a test clears it to start a new step.
 */
#pragma once

// A small X client for the tests: one focused window that records what reaches it.

#include "tervalon/x11/xlib.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tervalon/x11/connection.h"

namespace tervalon::input::testing {

struct XClient {
  tervalon::x11::Connection c;
  Window window = 0;
  std::vector<XEvent> events;

  static XClient open(const std::string& display) {
    auto c = tervalon::x11::Connection::open(display);
    if (!c) throw std::runtime_error(c.error().to_string());
    XClient client{std::move(*c)};
    XSetWindowAttributes a{};
    // Keeps a window manager from placing or framing the window.
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask;
    Display* d = client.c.get();
    client.window = XCreateWindow(d, client.c.root(), 0, 0,
                                  static_cast<unsigned>(DisplayWidth(d, 0)),
                                  static_cast<unsigned>(DisplayHeight(d, 0)), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, client.window);
    // The window must be mapped before it can take the focus; otherwise the server answers with an
    // error.
    XSync(d, False);
    XSetInputFocus(d, client.window, RevertToParent, CurrentTime);
    // The focus is in place on return, so keys sent from another connection afterwards reach this
    // window.
    XSync(d, False);
    return client;
  }

  // Reads events until `done` holds for the list or the time is up.
  bool wait_for(const std::function<bool(const std::vector<XEvent>&)>& done,
                std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(c.get()) > 0) {
        XEvent e;
        XNextEvent(c.get(), &e);
        // Sent to clients unasked when the map changes. Later lookups need the new map, but it is
        // no input, so it is not recorded.
        if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          continue;
        }
        events.push_back(e);
      }
      if (done(events)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Gathers whatever arrives within `d`.
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(150)) {
    // The condition never holds, so this reads for the full time.
    wait_for([](const auto&) { return false; }, d);
  }

  static std::size_t count(const std::vector<XEvent>& es, int type) {
    std::size_t n = 0;
    for (const auto& e : es) n += e.type == type;
    return n;
  }
};

}  // namespace tervalon::input::testing
