#include "portal_dialog.h"

#include <chrono>
#include <functional>

#include "tervalon/capture/screen_source.h"
#include "tervalon/wayland/mutter.h"

namespace tervalon::wayland::testing {
namespace {

using namespace std::chrono_literals;

// Offsets from the monitor's centre: the remote-interaction switch, Share and Cancel.
constexpr int kSwitchX = 188, kSwitchY = 72, kShareX = 180, kShareY = -127, kCancelX = -210, kCancelY = -127;

struct Rgb {
  int r, g, b;
};
Rgb pixel(const capture::Frame& f, int x, int y) {
  const std::uint8_t* p = f.data.data() + std::size_t(y) * f.stride + std::size_t(x) * 4;
  return {p[2], p[1], p[0]};
}
// GNOME's accent blue, of the Share button and of a switch that is on.
bool blue(Rgb a) { return a.b > 180 && a.r < 90 && a.g > 100 && a.g < 160; }

// Waits up to a minute for a picture of the screen where `ok` holds at the point (x, y) given as
// offsets from the centre. Each look opens a new stream, which starts with the picture as it is.
Status wait_for_pixel(int dx, int dy, const std::function<bool(Rgb)>& ok, const char* what) {
  // Held, so that every look shares one remote-desktop session.
  auto user = MutterSession::shared();
  if (!user) return fail(user.error());
  auto& screen = capture::system_screen();
  auto list = capture::displays_of(screen);
  if (!list) return fail(list.error().to_error());
  const auto& d = list->front();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = capture::open_on(screen, d.id, {.max_width = d.width, .fps = 30, .show_cursor = false});
    if (!c) return fail(c.error().to_error());
    for (int i = 0; i < 4; ++i) {
      auto f = (*c)->next_frame(500ms);
      if (!f) return fail(f.error().to_error());
      if (*f && ok(pixel(**f, int((*f)->width) / 2 + dx, int((*f)->height) / 2 + dy))) return {};
    }
  }
  return fail("{}: not seen within a minute", what);
}

Status click(int dx, int dy) {
  auto user = MutterSession::shared();
  if (!user) return fail(user.error());
  const Stream& s = (*user)->streams().front();
  (*user)->pointer_absolute(s, s.monitor.width / 2.0 + dx, s.monitor.height / 2.0 + dy);
  (*user)->pointer_button(0x110, true);
  (*user)->pointer_button(0x110, false);
  return (*user)->flush_input();
}

}  // namespace

Status PortalDialog::wait_shown() { return wait_for_pixel(kShareX, kShareY, blue, "the portal's dialog"); }

Status PortalDialog::wait_gone() {
  return wait_for_pixel(kShareX, kShareY, [](Rgb p) { return !blue(p); }, "the dialog taken down");
}

Status PortalDialog::allow() {
  auto user = MutterSession::shared();  // one for every look and click
  if (!user) return fail(user.error());
  if (auto shown = wait_shown(); !shown) return shown;
  // Remote interaction is off unless switched on.
  if (auto ok = click(kSwitchX, kSwitchY); !ok) return ok;
  if (auto on = wait_for_pixel(kSwitchX - 10, kSwitchY, blue, "the remote-interaction switch turned on"); !on) {
    return on;
  }
  return click(kShareX, kShareY);
}

Status PortalDialog::refuse() {
  auto user = MutterSession::shared();  // one for every look and click
  if (!user) return fail(user.error());
  if (auto shown = wait_shown(); !shown) return shown;
  return click(kCancelX, kCancelY);
}

}  // namespace tervalon::wayland::testing
