#pragma once

// Another Wayland desktop (KDE Plasma, or GNOME asked the sandboxed way) through the
// RemoteDesktop portal: the desktop may show an approval dialog on every start; frames come from
// the PipeWire remote the portal opens, input goes through the portal's Notify calls. The portal
// (1.16) has no clipboard.

#include <functional>
#include <memory>

#include "tervalon/wayland/mutter.h"

namespace tervalon::wayland {

class PortalSession final : public DesktopSession {
 public:
  // Asks for a session with the pointer, the keyboard and one monitor, the cursor drawn into the
  // frames. `asking` is called before the desktop may show its dialog; the call waits for the
  // user's answer (up to `answer_limit`).
  static Result<std::shared_ptr<PortalSession>> open(
      std::function<void()> asking = {},
      std::chrono::milliseconds answer_limit = std::chrono::minutes(5));
  // The session this process's layers share: the one in use while it lasts, else a new one.
  static Result<std::shared_ptr<PortalSession>> shared();

  ~PortalSession() override;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const std::vector<Stream>& streams() const override;
  bool usable() const override;
  std::string_view name() const override { return "the desktop portal's remote desktop session"; }
  // Whether the user let the session have the pointer and keyboard (a dialog can refuse them).
  bool has_input() const;

  void pointer_absolute(const Stream& stream, double x, double y) override;
  void pointer_button(std::int32_t evdev_button, bool pressed) override;
  void pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) override;
  void key_code(std::uint32_t evdev_code, bool pressed) override;
  void key_sym(std::uint32_t keysym, bool pressed) override;
  Status flush_input() override;
  LayoutKeys* layout() override;
  Result<int> pipewire_fd() override;

  struct Impl;

 private:
  explicit PortalSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervalon::wayland
