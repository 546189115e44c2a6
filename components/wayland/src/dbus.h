#pragma once

// What the Wayland session layers share inside this component: D-Bus calls through GDBus on a
// connection of their own, and the priming of the seat's devices.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tervalon/base/error.h"
#include "tervalon/base/log.h"
#include "tervalon/wayland/layout.h"

namespace tervalon::wayland::detail {

// A call that the desktop answers at once; far above what a loaded machine needs.
inline constexpr int kCallLimitMs = 20'000;
// From Start to the streams' PipeWire nodes.
inline constexpr auto kStartLimit = std::chrono::seconds(20);
// The seat gets its virtual keyboard and pointer on their first events, and the focused client
// sees that first key only in its enter event, which toolkits ignore (and misses the first
// motion the same way): a modifier tap and a motion by nothing first; once the seat shows both
// devices, this pause lets the clients take them up.
inline constexpr auto kDevicesSettle = std::chrono::milliseconds(100);
inline constexpr auto kDevicesLimit = std::chrono::seconds(5);

inline std::shared_ptr<spdlog::logger> logger() { return log::get("wayland"); }

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const {
    if (!error) return "unknown error";
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string out = error->message;
    if (remote) {
      g_dbus_error_strip_remote_error(error);
      out = error->message;
      g_free(remote);
    }
    return out;
  }
};

struct VariantRef {
  GVariant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* v) : v(v) {}
  VariantRef(VariantRef&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  VariantRef& operator=(VariantRef&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

inline Result<VariantRef> call(GDBusConnection* c, const char* name, const std::string& path,
                        const char* iface, const char* method, GVariant* args,
                        const GVariantType* reply = nullptr) {
  GErrorText e;
  GVariant* r = g_dbus_connection_call_sync(c, name, path.c_str(), iface, method, args, reply,
                                            G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
                                            &e.error);
  if (!r) return fail("{}: {}", method, e.text());
  return VariantRef(r);
}

inline Result<GDBusConnection*> connect_session_bus() {
  GErrorText e;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
  if (!address) return fail("no session bus: {}", e.text());
  // A connection of our own: mutter ties the session to it, so nobody else's use of a shared
  // connection may end it.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e.error);
  g_free(address);
  if (!c) return fail("cannot connect to the session bus: {}", e.text());
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

inline bool has_owner(GDBusConnection* c, const char* name) {
  auto r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r->v, "(b)", &owned);
  return owned;
}

inline bool is_activatable(GDBusConnection* c, const char* name) {
  auto r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!r) return false;
  GVariantIter* it = nullptr;
  g_variant_get(r->v, "(as)", &it);
  const gchar* n = nullptr;
  bool found = false;
  while (g_variant_iter_loop(it, "&s", &n)) found = found || std::strcmp(n, name) == 0;
  g_variant_iter_free(it);
  return found;
}

inline std::uint32_t connector_id(std::string_view connector) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char ch : connector) {
    h ^= ch;
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

// The seat gets its virtual devices on their first events: `taps` sends those (a modifier tap, a
// motion by nothing) once, before the first real input; then the layout is read and the clients
// are given a moment to take the devices up.
class DevicePriming {
 public:
  void prime(const std::function<void()>& taps) {
    if (primed_) return;
    primed_ = true;
    taps();
    if (auto l = LayoutKeys::open()) {
      layout_ = std::move(*l);
      if (!layout_->wait_for_devices(kDevicesLimit)) {
        logger()->warn("the seat shows no keyboard and pointer; the first input may be lost");
      }
    } else {
      logger()->warn("the keyboard layout is unknown ({}); characters it lacks are lost",
                     l.error().to_string());
    }
    ready_ = std::chrono::steady_clock::now() + kDevicesSettle;
  }
  void wait(const std::function<void()>& taps) {
    prime(taps);
    if (std::chrono::steady_clock::now() < ready_) std::this_thread::sleep_until(ready_);
  }
  LayoutKeys* layout() { return layout_.get(); }

 private:
  bool primed_ = false;
  std::chrono::steady_clock::time_point ready_{};
  std::unique_ptr<LayoutKeys> layout_;
};

}  // namespace tervalon::wayland::detail
