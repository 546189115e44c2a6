#pragma once

// Another Wayland desktop (KDE Plasma, or GNOME asked the sandboxed way) through the
// RemoteDesktop portal: the desktop may show an approval dialog on every start; frames come from
// the PipeWire remote the portal opens, input goes through the portal's Notify calls. The portal
// (1.16) has no clipboard.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tervalon/wayland/mutter.h"

namespace tervalon::wayland {

// Where the desktop's restore token is kept: a file of its own that only this user may read,
// replaced whole on every write. Each token is good for one start; the desktop hands out the next.
class RestoreTokenFile {
 public:
  explicit RestoreTokenFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // The kept token; none when there is none, or when the file is not fit to be trusted.
  std::optional<std::string> read() const;
  // Creates the folder if needed.
  Status write(std::string_view token) const;
  // No file is no error.
  Status drop() const;

 private:
  std::filesystem::path path_;
};

struct PortalOptions {
  // Called before the desktop may show its dialog.
  std::function<void()> asking;
  // How long the user may take to answer it.
  std::chrono::milliseconds answer_limit = std::chrono::minutes(5);
  // Where a desktop that can restore sessions (RemoteDesktop version 2 and later) keeps its
  // token, so that the next start needs no dialog; none: every start asks.
  std::optional<RestoreTokenFile> tokens;
};

class PortalSession final : public DesktopSession {
 public:
  // Asks for a session with the pointer, the keyboard and one monitor, the cursor drawn into the
  // frames; waits for the user's answer where the desktop shows a dialog.
  static Result<std::shared_ptr<PortalSession>> open(PortalOptions options = {});
  // The session this process's layers share: the one in use while it lasts, else a new one that
  // keeps its restore token where `keep_restore_tokens` says. A caller that comes while another
  // one's start waits for the user shares that start, and its `asking` is called as well.
  static Result<std::shared_ptr<PortalSession>> shared(std::function<void()> asking = {});
  // `shared` for a host that is about to show the screen to a partner: its errors say in a few
  // words why the screen is not shared ("it was refused in the desktop's dialog").
  static Result<std::shared_ptr<PortalSession>> consent(std::function<void()> asking);
  // Where shared sessions keep the desktop's restore token; set once at start.
  static void keep_restore_tokens(std::filesystem::path file);

  // Why an error of `open` or `shared` came: the user refused the desktop's dialog, or let it go
  // unanswered; or something else.
  enum class Refusal { None, Declined, Unanswered };
  static Refusal refusal(const Error& error);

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

// What a host needs before it lists the screen to a partner: where the desktop asks its user
// first (the portal layer), `PortalSession::consent`, so that the dialog is answered before
// anything waits on the screen. Other layers need no one's consent: none, at once.
Result<std::shared_ptr<DesktopSession>> desktop_consent(std::function<void()> asking);

}  // namespace tervalon::wayland
