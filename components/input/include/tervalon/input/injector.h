#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tervalon/input/input.h"
#include "tervalon/input/keymap.h"

namespace tervalon::input {

// One mouse button in each numbering, indexed by the viewer's number.
struct MouseButtonInfo {
  std::uint8_t number;        // viewer number, also the button-number field of the event
  std::uint8_t family;        // the family its events belong to: 0 left, 1 right, 2 any other
  std::uint32_t down_event;   // the event numbers of its family's press, release and drag
  std::uint32_t up_event;
  std::uint32_t drag_event;
  std::uint8_t x_button;      // X11 core button number
};

inline constexpr std::uint8_t MAX_MOUSE_BUTTON = 4;

// nullptr for a number above MAX_MOUSE_BUTTON.
const MouseButtonInfo* mouse_button(std::uint8_t number);

// Rounds halves away from zero and clamps into 32 bits; NaN gives 0. Any conversion of a peer's
// float to an integer goes through here, since an out-of-range cast is undefined.
std::int32_t clamp_to_i32(double value);

enum class MouseAction : std::uint8_t { Move, Down, Up, Drag };

struct MouseEvent {
  MouseAction action;
  std::uint8_t button;        // with Move: 0
  double x, y;                // global point, within the 32-bit range
  std::int64_t click_state;   // with Down and Up: 1, 2 (double), 3 (triple)...; else 0

  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct ScrollEvent {
  std::int32_t wheel1;  // vertical
  std::int32_t wheel2;  // horizontal
  friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};

struct KeyEvent {
  const keymap::KeyIdentity* key;
  bool down;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// One typed character, independent of the keyboard layout.
struct CharEvent {
  char32_t ch;
  bool down;
  friend bool operator==(const CharEvent&, const CharEvent&) = default;
};

// The character as UTF-16 units (two for characters beyond U+FFFF).
std::u16string utf16_units(char32_t ch);

struct InjectedEvent {
  using Event = std::variant<MouseEvent, ScrollEvent, KeyEvent, CharEvent>;
  Event event;
  std::uint64_t flags;  // held modifiers (keymap::Modifier bits); 0 for typed characters
  std::uint32_t tag;    // always INJECTED_EVENT_TAG
  friend bool operator==(const InjectedEvent&, const InjectedEvent&) = default;
};

// The keysym that types a character (X11 and Wayland keyboards share keysyms): Latin-1 keysyms
// equal their code points, the rest use the Unicode keysym range; control characters that have
// keys use those.
std::uint32_t keysym_for(char32_t ch);

// Scrolled pixels as wheel clicks. The first pixel in a new direction clicks at once (a small
// turn must scroll), then every further kPixelsPerWheelClick pixels click again.
class WheelClicks {
 public:
  // A wheel click scrolls about this many pixels in the usual toolkits.
  static constexpr int kPixelsPerWheelClick = 50;
  int clicks(std::int32_t pixels);

 private:
  std::int64_t rest_ = 0;
  int sign_ = 0;
};

// The platform's way of making an event happen (XTest on X11). Used from the injector's thread.
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual std::expected<void, InputError> post(const InjectedEvent& event) = 0;
};

// Held keys in press order, each code at most once.
class Pressed {
 public:
  void key(std::string_view code, bool down);
  const std::vector<std::string>& codes() const { return codes_; }
  std::vector<std::string> take() { return std::exchange(codes_, {}); }

 private:
  std::vector<std::string> codes_;
};

// The injector on any platform: keeps the held keys, buttons and modifiers and counts clicks,
// then hands each event to the poster. Dropping it releases everything.
class PostingInjector final : public InputInjector {
 public:
  explicit PostingInjector(std::unique_ptr<EventPoster> poster, Clock clock = steady_clock());
  ~PostingInjector() override;
  PostingInjector(const PostingInjector&) = delete;
  PostingInjector& operator=(const PostingInjector&) = delete;

  std::expected<void, InputError> move_to(double x, double y) override;
  std::expected<void, InputError> button(std::uint8_t button, bool down) override;
  std::expected<void, InputError> scroll(double dx, double dy) override;
  std::expected<void, InputError> key(std::string_view code, bool down) override;
  std::expected<void, InputError> type_text(std::string_view text) override;
  void release_all() override;

  const std::vector<std::string>& held_keys() const { return pressed_.codes(); }
  const std::vector<std::uint8_t>& held_buttons() const { return buttons_; }
  std::uint64_t modifier_flags() const { return flags_; }

 private:
  struct Click {
    std::chrono::steady_clock::time_point at;
    double x, y;
    std::uint8_t button;
    std::int64_t count;
  };

  std::expected<void, InputError> post(InjectedEvent::Event&&, std::uint64_t flags);

  std::unique_ptr<EventPoster> poster_;
  Clock clock_;
  Pressed pressed_;
  std::vector<std::uint8_t> buttons_;
  std::optional<Click> last_click_;
  double x_ = 0, y_ = 0;
  std::uint64_t flags_ = 0;
};

}  // namespace tervalon::input
