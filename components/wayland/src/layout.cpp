/*
 * Keeps a Wayland connection of its own to learn which characters the seat's keyboard can type.
 * Opening it binds the first seat offered, then its keyboard, and compiles the keymap the
 * compositor sends into a set of keysyms that lookups consult. No thread runs here: the callbacks
 * fill the shared state only while a caller is inside `open`, `refresh` or `wait_for_devices`, so
 * an answer is as fresh as the last of these calls. Nothing is locked.
 */
#include "tervalon/wayland/layout.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <unordered_set>

namespace tervalon::wayland {

// The listeners hold a raw pointer to this object, so it must stay at one address for as long as
// the connection lives.
struct LayoutKeys::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  // The active layout as the last modifiers event gave it; 0 until one comes.
  std::uint32_t group = 0;
  std::uint32_t capabilities = 0;
  std::unordered_set<std::uint32_t> keysyms;

  // `open` can fail halfway, so each pointer may still be null. The proxies belong to the
  // connection and go before it is closed.
  ~Impl() {
    if (keymap) xkb_keymap_unref(keymap);
    if (xkb) xkb_context_unref(xkb);
    if (keyboard) wl_keyboard_release(keyboard);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  void collect() {
    keysyms.clear();
    if (!keymap) return;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    // Wraps a group beyond the keymap's layouts: group 2 of 2 layouts reads layout 0. The test for
    // zero keeps the remainder from dividing by it.
    const xkb_layout_index_t g = layouts == 0 ? 0 : group % layouts;
    for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap); ++k) {
      // A key with eight levels adds only its first four, and one with no levels adds nothing.
      const xkb_level_index_t levels = std::min<xkb_level_index_t>(
          xkb_keymap_num_levels_for_key(keymap, k, g), 4);
      for (xkb_level_index_t l = 0; l < levels; ++l) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, k, g, l, &syms);
        for (int i = 0; i < n; ++i) keysyms.insert(syms[i]);
      }
    }
  }

  // The descriptor is ours once the event arrives, so every path ends in closing it, also for a
  // format that is not read.
  static void on_keymap(void* self, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto* impl = static_cast<Impl*>(self);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
      void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (text != MAP_FAILED) {
        // `strnlen` leaves out the terminating nul and stays within the mapping if there is none.
        xkb_keymap* km = xkb_keymap_new_from_buffer(impl->xkb, static_cast<const char*>(text),
                                                    strnlen(static_cast<const char*>(text), size),
                                                    XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
        munmap(text, size);
        // A keymap that does not compile changes nothing: the previous one and its keysyms stay in
        // use.
        if (km) {
          if (impl->keymap) xkb_keymap_unref(impl->keymap);
          impl->keymap = km;
          impl->collect();
        }
      }
    }
    close(fd);
  }
  static void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
  static void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
  static void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::uint32_t) {}
  static void on_modifiers(void* self, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, std::uint32_t group) {
    auto* impl = static_cast<Impl*>(self);
    // Modifier events come with every Shift press; only a change of group is worth rebuilding the
    // set.
    if (group != impl->group) {
      impl->group = group;
      impl->collect();
    }
  }
  static void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

  static void on_capabilities(void* self, wl_seat* seat, std::uint32_t caps) {
    // Static, because libwayland keeps the pointer to the table rather than a copy.
    static const wl_keyboard_listener listener = {on_keymap, on_enter,     on_leave,
                                                  on_key,    on_modifiers, on_repeat};
    auto* impl = static_cast<Impl*>(self);
    impl->capabilities = caps;
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !impl->keyboard) {
      impl->keyboard = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(impl->keyboard, &listener, impl);
    }
  }
  static void on_name(void*, wl_seat*, const char*) {}

  static void on_global(void* self, wl_registry* registry, std::uint32_t name, const char* iface,
                        std::uint32_t version) {
    static const wl_seat_listener listener = {on_capabilities, on_name};
    auto* impl = static_cast<Impl*>(self);
    // Only the first seat counts. Version 5 is the ceiling, and never more than is offered: 9
    // binds as 5, 4 stays 4.
    if (std::strcmp(iface, wl_seat_interface.name) == 0 && !impl->seat) {
      impl->seat = static_cast<wl_seat*>(
          wl_registry_bind(registry, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
      wl_seat_add_listener(impl->seat, &listener, impl);
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  // Handles whatever the compositor has sent, waiting up to `wait_ms` for something to come.
  void dispatch_now(int wait_ms = 0) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    // Sends the requests that callbacks have just made; unsent, their answers could not end the
    // poll below.
    wl_display_flush(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // A prepared read must be either carried out or cancelled, so a timeout and a failed poll both
    // cancel it.
    if (poll(&p, 1, wait_ms) > 0) {
      wl_display_read_events(display);
    } else {
      wl_display_cancel_read(display);
    }
    // Reading only queues the events; this runs their callbacks.
    wl_display_dispatch_pending(display);
  }
};

LayoutKeys::LayoutKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LayoutKeys::~LayoutKeys() = default;

Result<std::unique_ptr<LayoutKeys>> LayoutKeys::open() {
  auto impl = std::make_unique<Impl>();
  impl->display = wl_display_connect(nullptr);
  if (!impl->display) return fail("cannot connect to the Wayland display");
  impl->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!impl->xkb) return fail("cannot create an xkbcommon context");
  static const wl_registry_listener listener = {Impl::on_global, Impl::on_global_remove};
  impl->registry = wl_display_get_registry(impl->display);
  wl_registry_add_listener(impl->registry, &listener, impl.get());
  // The globals, then the seat's capabilities, then the keymap.
  for (int i = 0; i < 3; ++i) {
    // Each round brings the events that the requests of the round before asked for. A seat without
    // a keyboard is no error here: the keymap just stays null.
    if (wl_display_roundtrip(impl->display) < 0) return fail("the Wayland display went away");
  }
  return std::unique_ptr<LayoutKeys>(new LayoutKeys(std::move(impl)));
}

void LayoutKeys::refresh() { impl_->dispatch_now(); }

// Looks before it waits, so devices already there succeed even with a limit of zero.
bool LayoutKeys::wait_for_devices(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::uint32_t both = WL_SEAT_CAPABILITY_KEYBOARD | WL_SEAT_CAPABILITY_POINTER;
  for (;;) {
    if ((impl_->capabilities & both) == both && impl_->keymap) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 50 ms: with 5000 ms left it polls for 50, with 20 left for 20.
    impl_->dispatch_now(static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    // A keyboard that has just appeared was requested in the callback; the round trip fetches its
    // keymap.
    wl_display_roundtrip(impl_->display);
  }
}

bool LayoutKeys::has(std::uint32_t keysym) const {
  // Without a keymap nothing is known, and every keysym counts as present.
  return !impl_->keymap || impl_->keysyms.contains(keysym);
}

}  // namespace tervalon::wayland
