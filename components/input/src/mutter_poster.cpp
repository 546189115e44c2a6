// Input in a Wayland session: the Notify calls of the remote-desktop session (mutter's own or the
// desktop portal's).

#include <algorithm>
#include <cmath>
#include <vector>

#include "tervalon/input/system.h"
#include "tervalon/wayland/layout.h"
#include "tervalon/wayland/mutter.h"
#include "tervalon/wayland/portal.h"

namespace tervalon::input {
namespace {

constexpr std::int32_t kEvdevButtons[] = {
    0x110,  // BTN_LEFT
    0x112,  // BTN_MIDDLE
    0x111,  // BTN_RIGHT
    0x113,  // BTN_SIDE (back)
    0x114,  // BTN_EXTRA (forward)
};

// Evdev codes of the keys whose state changes what a keysym types.
bool is_modifier_key(std::uint16_t evdev) {
  switch (evdev) {
    case 29: case 97:    // Control
    case 42: case 54:    // Shift
    case 56: case 100:   // Alt, AltGr
    case 125: case 126:  // Meta
      return true;
    default:
      return false;
  }
}

// Evdev codes of the US keys for 0-9 and a-f: the hex digits of Unicode entry where the layout
// has no key for them.
constexpr std::uint16_t kHexKeys[16] = {11, 2, 3, 4, 5, 6, 7, 8, 9, 10, 30, 48, 46, 32, 18, 33};
constexpr std::uint16_t kKeyControl = 29, kKeyShift = 42, kKeyU = 22;

class SessionPoster final : public EventPoster {
 public:
  explicit SessionPoster(std::shared_ptr<wayland::DesktopSession> session)
      : session_(std::move(session)), layout_(session_->layout()) {}

  ~SessionPoster() override {
    if (!session_->usable()) return;
    if (typing_) session_->key_sym(*typing_, false);
    resume_modifiers(nullptr);
  }

  std::expected<void, InputError> post(const InjectedEvent& e) override {
    if (!session_->usable()) {
      return std::unexpected(InputError::other(fmt::format("{} ended", session_->name())));
    }
    if (std::holds_alternative<CharEvent>(e.event)) {
      suspend_modifiers();
    } else {
      if (typing_) post_one(CharEvent{0, false});
      resume_modifiers(std::get_if<KeyEvent>(&e.event));
    }
    std::visit([&](const auto& ev) { post_one(ev); }, e.event);
    return {};
  }

 private:
  void move(double x, double y) {
    const wayland::Stream* s = session_->stream_at(x, y);
    if (!s) return;
    const auto& m = s->monitor;
    // Inside the monitor: a point past its edge would be dropped by mutter.
    const double sx = std::clamp(x - m.x, 0.0, std::max(double(m.width) - 1, 0.0));
    const double sy = std::clamp(y - m.y, 0.0, std::max(double(m.height) - 1, 0.0));
    session_->pointer_absolute(*s, sx, sy);
  }

  void post_one(const MouseEvent& m) {
    move(m.x, m.y);
    if (m.action == MouseAction::Down || m.action == MouseAction::Up) {
      if (m.button < std::size(kEvdevButtons)) {
        session_->pointer_button(kEvdevButtons[m.button], m.action == MouseAction::Down);
      }
    }
  }

  void post_one(const ScrollEvent& s) {
    // Positive wheel 1 scrolls up and positive wheel 2 left; mutter's steps count down and right.
    if (int v = vertical_.clicks(s.wheel1)) session_->pointer_axis_discrete(0, -v);
    if (int h = horizontal_.clicks(s.wheel2)) session_->pointer_axis_discrete(1, -h);
  }

  void post_one(const KeyEvent& k) {
    if (!k.key || k.key->evdev == 0) return;
    session_->key_code(k.key->evdev, k.down);
    std::erase(held_, k.key->evdev);
    if (k.down) held_.push_back(k.key->evdev);
  }

  void post_one(const CharEvent& ch) {
    if (typing_) {
      session_->key_sym(*typing_, false);
      typing_.reset();
    }
    if (!ch.down) return;
    const std::uint32_t sym = keysym_for(ch.ch);
    if (layout_) layout_->refresh();
    if (!layout_ || layout_->has(sym)) {
      // Mutter presses whatever key and level of the current layout gives the keysym.
      session_->key_sym(sym, true);
      typing_ = sym;
      return;
    }
    // Mutter drops a keysym its layout has no key for. GNOME's toolkits and input methods (GTK,
    // IBus) take any character as Ctrl+Shift+U, its code in hex and a space.
    session_->key_code(kKeyControl, true);
    session_->key_code(kKeyShift, true);
    session_->key_code(kKeyU, true);
    session_->key_code(kKeyU, false);
    session_->key_code(kKeyShift, false);
    session_->key_code(kKeyControl, false);
    for (char digit : fmt::format("{:x}", static_cast<std::uint32_t>(ch.ch))) {
      const int value = digit <= '9' ? digit - '0' : digit - 'a' + 10;
      const std::uint32_t digit_sym = static_cast<std::uint32_t>(digit);
      if (layout_->has(digit_sym)) {
        session_->key_sym(digit_sym, true);
        session_->key_sym(digit_sym, false);
      } else {
        session_->key_code(kHexKeys[value], true);
        session_->key_code(kHexKeys[value], false);
      }
    }
    session_->key_sym(' ', true);
    session_->key_sym(' ', false);
  }

  // Held modifiers would change what a keysym types: let go while typing, pressed again after.
  void suspend_modifiers() {
    for (std::uint16_t code : held_) {
      if (!is_modifier_key(code) || std::ranges::find(suspended_, code) != suspended_.end()) continue;
      session_->key_code(code, false);
      suspended_.push_back(code);
    }
  }

  void resume_modifiers(const KeyEvent* next) {
    for (std::uint16_t code : suspended_) {
      // The next event may be the release of a suspended key: it is up already.
      if (next && next->key && !next->down && next->key->evdev == code) {
        std::erase(held_, code);
        continue;
      }
      session_->key_code(code, true);
    }
    suspended_.clear();
  }

  std::shared_ptr<wayland::DesktopSession> session_;
  wayland::LayoutKeys* layout_;  // none: every keysym is taken as typeable
  WheelClicks vertical_, horizontal_;
  std::optional<std::uint32_t> typing_;    // the keysym of a typed character that is down
  std::vector<std::uint16_t> held_;        // keys we pressed, in press order
  std::vector<std::uint16_t> suspended_;   // held modifiers let go for typing
};

}  // namespace

std::expected<std::unique_ptr<EventPoster>, InputError> session_poster(
    std::shared_ptr<wayland::DesktopSession> session) {
  return std::make_unique<SessionPoster>(std::move(session));
}

std::expected<std::unique_ptr<EventPoster>, InputError> mutter_poster() {
  auto session = wayland::MutterSession::shared();
  if (!session) return std::unexpected(InputError::other(session.error().to_string()));
  return session_poster(std::move(*session));
}

std::expected<std::unique_ptr<EventPoster>, InputError> portal_poster() {
  auto session = wayland::PortalSession::shared();
  if (!session) return std::unexpected(InputError::other(session.error().to_string()));
  if (!(*session)->has_input()) {
    return std::unexpected(InputError::other("the desktop's user did not allow remote input"));
  }
  return session_poster(std::move(*session));
}

}  // namespace tervalon::input
