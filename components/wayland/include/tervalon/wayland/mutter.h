#pragma once

// What the device layers share inside a Wayland session: which layer this process uses, and
// GNOME's own remote-desktop session (mutter's D-Bus API), which capture, input and clipboard all
// go through, since mutter lets only the connection that created a session use it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervalon/base/error.h"
#include "tervalon/wayland/layout.h"

namespace tervalon::wayland {

enum class Layer {
  Mutter,  // a GNOME Wayland session: mutter's remote-desktop and screen-cast API
  Portal,  // another Wayland desktop with the RemoteDesktop portal
  X11,     // an X session (or, in a Wayland session without either, its X programs only)
};

// How the host's status names the layer.
std::string_view layer_name(Layer layer);

// Decides from the environment and the session bus: a Wayland session (WAYLAND_DISPLAY set,
// XDG_SESSION_TYPE=wayland) with org.gnome.Mutter.RemoteDesktop on the bus is Mutter; one with
// the RemoteDesktop portal is Portal; anything else X11.
Layer detect_layer();

// The layer of this process, decided at its first use and kept.
Layer system_layer();

// One monitor as mutter's display configuration reports it, in physical pixels.
struct Monitor {
  std::string connector;         // "Meta-0", "eDP-1"
  std::uint32_t id = 0;          // stable while the connector name is: derived from it, never 0
  int x = 0, y = 0;              // top-left corner in the layout
  std::uint32_t width = 0;       // current mode, after rotation
  std::uint32_t height = 0;
  bool primary = false;
};

// The monitors that are switched on, primary first as mutter lists its logical monitors.
Result<std::vector<Monitor>> monitors();

// One recorded monitor of a session.
struct Stream {
  Monitor monitor;
  std::string path;              // the screen-cast stream object; input coordinates are its own
  std::uint32_t node_id = 0;     // the PipeWire node that carries its frames
};

// A remote-desktop session of the desktop: its screen-cast streams, and input into it. Input
// calls are sent without waiting for their replies (the desktop handles them in order).
class DesktopSession {
 public:
  virtual ~DesktopSession() = default;

  virtual const std::vector<Stream>& streams() const = 0;
  const Stream* stream_of(std::uint32_t display_id) const;
  // The stream whose monitor holds the point; else the nearest one.
  const Stream* stream_at(double x, double y) const;
  // False once the desktop has closed the session (or its connection was lost), or the monitor
  // layout it recorded has changed.
  virtual bool usable() const = 0;
  // How errors name the session: "the GNOME remote desktop session".
  virtual std::string_view name() const = 0;

  // Input, in the session's order. Absolute positions are in the stream's own pixels.
  virtual void pointer_absolute(const Stream& stream, double x, double y) = 0;
  virtual void pointer_button(std::int32_t evdev_button, bool pressed) = 0;
  virtual void pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) = 0;
  virtual void key_code(std::uint32_t evdev_code, bool pressed) = 0;
  virtual void key_sym(std::uint32_t keysym, bool pressed) = 0;
  // Waits for every input sent so far to have been handled.
  virtual Status flush_input() = 0;
  // The keyboard layout keysyms are typed with; none when it cannot be read. For the input
  // thread.
  virtual LayoutKeys* layout() = 0;
  // A new connection to the PipeWire instance that carries the streams (the caller owns it); -1:
  // the user's own PipeWire, found as usual.
  virtual Result<int> pipewire_fd() { return -1; }
};

// The session this process's layer shares (mutter's or the portal's); the one in use while it
// lasts, else a new one.
Result<std::shared_ptr<DesktopSession>> desktop_session();

// A running remote-desktop session of mutter with one screen-cast stream per monitor, held on one
// D-Bus connection of its own; the session ends when the object goes.
class MutterSession final : public DesktopSession {
 public:
  // A new session. The cursor is drawn into the frames.
  static Result<std::shared_ptr<MutterSession>> open();
  // The session this process's layers share: the one in use while it lasts, else a new one.
  static Result<std::shared_ptr<MutterSession>> shared();

  ~MutterSession() override;
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  const std::vector<Stream>& streams() const override;
  bool usable() const override;
  std::string_view name() const override { return "the GNOME remote desktop session"; }

  void pointer_absolute(const Stream& stream, double x, double y) override;
  void pointer_button(std::int32_t evdev_button, bool pressed) override;
  void pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) override;
  void key_code(std::uint32_t evdev_code, bool pressed) override;
  void key_sym(std::uint32_t keysym, bool pressed) override;
  Status flush_input() override;
  LayoutKeys* layout() override;

  // The clipboard. Offered content is written on demand through `provide`, called on the
  // session's own thread with the MIME type; an empty answer refuses the transfer.
  using Provider = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& mime)>;
  Status offer(std::vector<std::string> mime_types, Provider provide);
  // The MIME types the clipboard holds now, and whether this session put them there.
  struct Selection {
    std::vector<std::string> mime_types;
    bool ours = false;
  };
  Selection selection() const;
  // Counts the clipboard's changes, ours included.
  std::uint64_t selection_serial() const;
  // Reads the clipboard in one type; gives up after `limit_bytes`.
  Result<std::vector<std::uint8_t>> read_selection(const std::string& mime, std::size_t limit_bytes);

  struct Impl;

 private:
  explicit MutterSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervalon::wayland
