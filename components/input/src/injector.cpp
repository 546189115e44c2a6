/*
 * Turns pointer, key and text requests into tagged InjectedEvents for an EventPoster, and converts
 * buttons, characters and wheel distances for posters. PostingInjector keeps the state that events
 * depend on: pointer position, held buttons and keys, modifier flags and the last click. That
 * state changes before the event is posted and is not rolled back if the poster fails.
 */
#include "tervalon/input/injector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tervalon/base/text.h"

namespace tervalon::input {
namespace {

// clang-format off
constexpr std::array<MouseButtonInfo, 5> kButtons = {{
  {0, 0, 1, 2, 6, 1},     // left
  {1, 2, 25, 26, 27, 2},  // middle
  {2, 1, 3, 4, 7, 3},     // right
  {3, 2, 25, 26, 27, 8},  // back
  {4, 2, 25, 26, 27, 9},  // forward
}};
// clang-format on

constexpr auto kDoubleClickTime = std::chrono::milliseconds(500);
constexpr double kDoubleClickDistance = 4.0;

// Keeps a point convertible to 32-bit integers; NaN has no sensible place and is refused.
std::optional<double> sane_coordinate(double v) {
  if (std::isnan(v)) return std::nullopt;
  return std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                    double(std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The number is the index into the table, so the rows must stay in number order.
const MouseButtonInfo* mouse_button(std::uint8_t number) {
  return number <= MAX_MOUSE_BUTTON ? &kButtons[number] : nullptr;
}

// Clamps before the cast, because converting an out-of-range double is undefined. 2.5 gives 3,
// -2.5 gives -3 and 1e12 gives 2147483647.
std::int32_t clamp_to_i32(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);  // halves away from zero
  r = std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                 double(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(r);
}

// Code points from 0x10000 up become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
// 0x3D and lower ten bits 0x200 give D83D DE00.
std::u16string utf16_units(char32_t ch) {
  if (ch < 0x10000) return std::u16string(1, static_cast<char16_t>(ch));
  char32_t v = ch - 0x10000;
  return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

// Erasing first keeps one entry per key and moves a repeated press to the end, so the list stays
// in order of latest press.
void Pressed::key(std::string_view code, bool down) {
  std::erase(codes_, code);
  if (down) codes_.emplace_back(code);
}

PostingInjector::PostingInjector(std::unique_ptr<EventPoster> poster, Clock clock)
    : poster_(std::move(poster)), clock_(std::move(clock)) {}

PostingInjector::~PostingInjector() { release_all(); }

std::expected<void, InputError> PostingInjector::post(InjectedEvent::Event&& event,
                                                      std::uint64_t flags) {
  return poster_->post(InjectedEvent{std::move(event), flags, INJECTED_EVENT_TAG});
}

std::expected<void, InputError> PostingInjector::move_to(double x, double y) {
  auto sx = sane_coordinate(x), sy = sane_coordinate(y);
  if (!sx || !sy) return std::unexpected(InputError::other("invalid pointer position"));
  x_ = *sx;
  y_ = *sy;
  // With several buttons down, the drag belongs to the one pressed last.
  if (!buttons_.empty()) {
    return post(MouseEvent{MouseAction::Drag, buttons_.back(), x_, y_, 0}, flags_);
  }
  return post(MouseEvent{MouseAction::Move, 0, x_, y_, 0}, flags_);
}

std::expected<void, InputError> PostingInjector::button(std::uint8_t b, bool down) {
  if (!mouse_button(b)) {
    return std::unexpected(InputError::other("no such mouse button: " + std::to_string(b)));
  }
  std::int64_t count = 1;
  if (down) {
    auto now = clock_();
    // Time runs from the previous press, not the first: presses at 0, 400 and 800 ms count 1, 2,
    // 3. The distance is checked on each axis separately.
    if (last_click_ && last_click_->button == b && now - last_click_->at < kDoubleClickTime &&
        std::abs(x_ - last_click_->x) <= kDoubleClickDistance &&
        std::abs(y_ - last_click_->y) <= kDoubleClickDistance) {
      count = last_click_->count == std::numeric_limits<std::int64_t>::max()
                  ? last_click_->count
                  : last_click_->count + 1;
    }
    last_click_ = Click{now, x_, y_, b, count};
  } else if (last_click_) {
    // A release carries the count of the latest press.
    count = last_click_->count;
  }
  std::erase(buttons_, b);
  if (down) buttons_.push_back(b);
  return post(MouseEvent{down ? MouseAction::Down : MouseAction::Up, b, x_, y_, count}, flags_);
}

std::expected<void, InputError> PostingInjector::scroll(double dx, double dy) {
  return post(ScrollEvent{clamp_to_i32(dy), clamp_to_i32(dx)}, flags_);
}

std::expected<void, InputError> PostingInjector::key(std::string_view code, bool down) {
  const keymap::KeyIdentity* k = keymap::find(code);
  // Unknown keys and keys without a virtual key number are ignored and reported as success.
  if (!k || !k->virtual_key) return {};
  if (auto m = keymap::modifier(code)) {
    // Changed before posting, so a modifier's own press already carries its bit and its release no
    // longer does.
    auto bit = static_cast<std::uint64_t>(*m);
    flags_ = down ? (flags_ | bit) : (flags_ & ~bit);
  }
  pressed_.key(k->code, down);
  return post(KeyEvent{k, down}, flags_);
}

std::expected<void, InputError> PostingInjector::type_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Moves i past the character, so the loop has no step of its own and text[i] below is the
    // following byte.
    char32_t c = text::next_code_point_or_replacement(text, i);
    // A line ends with one Enter, whether it ends in LF, CR LF or a lone CR.
    if (c == U'\r' && i < text.size() && text[i] == '\n') continue;
    if (c == U'\n') {
      if (auto r = key("Enter", true); !r) return r;
      if (auto r = key("Enter", false); !r) return r;
      continue;
    }
    // Held modifiers must not turn typed text into shortcuts.
    if (auto r = post(CharEvent{c, true}, 0); !r) return r;
    if (auto r = post(CharEvent{c, false}, 0); !r) return r;
  }
  return {};
}

void PostingInjector::release_all() {
  // Taken out first, because button and key edit these lists while the loops run. Keys go up in
  // reverse order, so a Shift pressed before a letter is released after it.
  std::vector<std::uint8_t> buttons = std::exchange(buttons_, {});
  std::vector<std::string> keys = pressed_.take();
  for (std::uint8_t b : buttons) (void)button(b, false);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) (void)key(*it, false);
  buttons_.clear();
  pressed_.take();
  flags_ = 0;
}

std::uint32_t keysym_for(char32_t ch) {
  switch (ch) {
    case U'\r': return 0xff0d;  // Return
    case U'\t': return 0xff09;  // Tab
    case U'\b': return 0xff08;  // BackSpace
    case 0x1b: return 0xff1b;    // Escape
    default: break;
  }
  // Latin-1 characters are their own keysyms; others get the Unicode prefix, so U+20AC becomes
  // 0x010020AC.
  if ((ch >= 0x20 && ch <= 0x7e) || (ch >= 0xa0 && ch <= 0xff)) return ch;
  return 0x01000000 | ch;
}

int WheelClicks::clicks(std::int32_t pixels) {
  if (pixels == 0) return 0;
  const int sign = pixels > 0 ? 1 : -1;
  if (sign != sign_) {
    sign_ = sign;
    // After a change of direction the first pixel already completes a click; the next one needs
    // the full distance.
    rest_ = sign * (kPixelsPerWheelClick - 1);
  }
  rest_ += pixels;
  const std::int64_t n = rest_ / kPixelsPerWheelClick;
  // Keeps the remainder, so small movements add up across calls.
  rest_ -= n * kPixelsPerWheelClick;
  return static_cast<int>(std::clamp<std::int64_t>(n, -1000, 1000));
}

}  // namespace tervalon::input
