#include "tervalon/x11/xlib.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tervalon/base/log.h"
#include "tervalon/input/keymap.h"
#include "tervalon/input/system.h"
#include "tervalon/wayland/mutter.h"
#include "tervalon/x11/connection.h"

namespace tervalon::input::actions {
namespace {

using tervalon::x11::Connection;

constexpr const char* kNotBlocked = "the keyboard and mouse could not be blocked";

// Local input is held back by active grabs of the physical (slave) devices, never of the core
// (master) devices: events of a grabbed slave go only to us, while XTest's own slave devices
// stay attached and ungrabbed, so injected input still reaches the desktop. The grabs belong to
// our connection: if this process dies the server releases them, and no device state (floating,
// disabling, property changes) is touched that could outlive us.
class X11Tap final : public InputTap {
 public:
  explicit X11Tap(std::string display) : display_(std::move(display)) {}

  Status open() override {
    auto c = Connection::open(display_);
    if (!c) return fail(Error(kNotBlocked, c.error()));
    c_.emplace(std::move(*c));
    Display* d = c_->get();
    int event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode_, &event, &error)) {
      return fail("blocking the keyboard and mouse needs the X Input extension");
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2) {
      return fail("blocking the keyboard and mouse needs the X Input extension 2");
    }
    xtest_property_ = XInternAtom(d, "XTEST Device", True);

    // New devices (a keyboard plugged in) are grabbed as they appear.
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_HierarchyChanged);
    XIEventMask em{XIAllDevices, sizeof mask, mask};
    XISelectEvents(d, c_->root(), &em, 1);

    // Another program may hold a device for a moment (an open menu); try for a second.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      grab_all();
      if (c_->lost()) return fail(kNotBlocked);
      if (failed_.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        close();
        return fail("the keyboard and mouse could not be blocked: another program holds them");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (grabbed_.empty()) {
      close();
      return fail(kNotBlocked);
    }
    return {};
  }

  void run_slice(std::chrono::milliseconds slice,
                 const std::function<Verdict(const TapEvent&)>& filter) override {
    if (!c_ || c_->lost()) {
      std::this_thread::sleep_for(slice);
      return;
    }
    Display* d = c_->get();
    auto deadline = std::chrono::steady_clock::now() + slice;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev, filter);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || c_->lost()) break;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
    // Re-arm: a device whose grab failed (or that appeared) is grabbed now.
    if (!failed_.empty() || rescan_) {
      rescan_ = false;
      grab_all();
    }
  }

  void close() override {
    if (!c_) return;
    if (!c_->lost()) {
      for (int id : grabbed_) XIUngrabDevice(c_->get(), id, CurrentTime);
      c_->sync_errors();
    }
    grabbed_.clear();
    c_.reset();
  }

 private:
  bool is_xtest(Display* d, const XIDeviceInfo& info) {
    if (xtest_property_ != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XIGetProperty(d, info.deviceid, xtest_property_, 0, 1, False, AnyPropertyType, &type,
                        &format, &items, &after, &data) == Success) {
        bool yes = data && items > 0 && format == 8 && data[0] != 0;
        if (data) XFree(data);
        if (type != None) return yes;
      }
    }
    return std::string_view(info.name).find("XTEST") != std::string_view::npos;
  }

  void grab_all() {
    Display* d = c_->get();
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
    std::set<int> present;
    failed_.clear();
    for (int i = 0; i < n; ++i) {
      const XIDeviceInfo& info = devices[i];
      bool slave = info.use == XISlavePointer || info.use == XISlaveKeyboard ||
                   info.use == XIFloatingSlave;
      if (!slave || !info.enabled || is_xtest(d, info)) continue;
      present.insert(info.deviceid);
      if (grabbed_.contains(info.deviceid)) continue;
      unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(mask, XI_KeyPress);
      XISetMask(mask, XI_KeyRelease);
      XISetMask(mask, XI_ButtonPress);
      XISetMask(mask, XI_ButtonRelease);
      XISetMask(mask, XI_Motion);
      XIEventMask em{info.deviceid, sizeof mask, mask};
      int rc = XIGrabDevice(d, info.deviceid, c_->root(), CurrentTime, None, XIGrabModeAsync,
                            XIGrabModeAsync, False, &em);
      if (c_->sync_errors() == 0 && rc == GrabSuccess) {
        grabbed_.insert(info.deviceid);
      } else {
        failed_.insert(info.deviceid);
      }
    }
    if (devices) XIFreeDeviceInfo(devices);
    // Devices that went away are no longer ours to release.
    std::erase_if(grabbed_, [&](int id) { return !present.contains(id); });
  }

  void handle(XEvent& ev, const std::function<Verdict(const TapEvent&)>& filter) {
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) return;
    Display* d = c_->get();
    if (!XGetEventData(d, &ev.xcookie)) return;
    const int type = ev.xcookie.evtype;
    if (type == XI_HierarchyChanged) {
      rescan_ = true;
    } else {
      const auto* e = static_cast<const XIDeviceEvent*>(ev.xcookie.data);
      std::optional<TapEvent> tap;
      switch (type) {
        case XI_KeyPress:
        case XI_KeyRelease: {
          const keymap::KeyIdentity* k =
              e->detail >= 8 ? keymap::find_by_evdev(static_cast<std::uint16_t>(e->detail - 8))
                             : nullptr;
          tap = TapEvent{type == XI_KeyPress ? TapEvent::Kind::KeyDown : TapEvent::Kind::KeyUp,
                         k ? k->code : std::string_view{}, 0};
          break;
        }
        case XI_ButtonPress:
        case XI_ButtonRelease:
          if (e->detail >= 4 && e->detail <= 7) {
            if (type == XI_ButtonPress) tap = TapEvent{TapEvent::Kind::Scroll, {}, 0};
          } else {
            tap = TapEvent{type == XI_ButtonPress ? TapEvent::Kind::MouseDown
                                                  : TapEvent::Kind::MouseUp,
                           {}, 0};
          }
          break;
        case XI_Motion: {
          bool held = false;
          for (int i = 0; i < e->buttons.mask_len * 8; ++i) held |= XIMaskIsSet(e->buttons.mask, i);
          tap = TapEvent{held ? TapEvent::Kind::MouseDragged : TapEvent::Kind::MouseMoved, {}, 0};
          break;
        }
        default:
          break;
      }
      // Events of a grabbed device cannot be passed on; every one is local and swallowed, and
      // the filter counts the Escape presses.
      if (tap) (void)filter(*tap);
    }
    XFreeEventData(d, &ev.xcookie);
  }

  std::string display_;
  std::optional<Connection> c_;
  int opcode_ = 0;
  Atom xtest_property_ = None;
  std::set<int> grabbed_;
  std::set<int> failed_;
  bool rescan_ = false;
};

}  // namespace

std::unique_ptr<InputTap> x11_tap(const std::string& display) {
  return std::make_unique<X11Tap>(display);
}

Result<LocalInputBlock> block_local_input(std::function<void()> on_escape) {
  if (wayland::system_layer() != wayland::Layer::X11) return fail(std::string(kNoBlockOnWayland));
  return block_local_input(std::move(on_escape), x11_tap());
}

}  // namespace tervalon::input::actions
