#include "tervalon/x11/xlib.h"


#include <algorithm>
#include <cmath>
#include <list>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tervalon/base/log.h"
#include "tervalon/input/system.h"
#include "tervalon/wayland/mutter.h"
#include "tervalon/x11/connection.h"

namespace tervalon::input {
namespace {

using tervalon::x11::Connection;

class X11Poster final : public EventPoster {
 public:
  explicit X11Poster(Connection c) : c_(std::move(c)) {}

  ~X11Poster() override {
    if (c_.lost()) return;
    // Nothing we remapped outlives us; spare keys we never used are not ours to touch.
    if (typing_) {
      XTestFakeKeyEvent(c_.get(), typing_->code, False, CurrentTime);
      press_char_mods(typing_->mods, false);
    }
    resume_locks();
    XSync(c_.get(), False);
    // Characters typed just now may not have been looked up yet.
    std::chrono::steady_clock::time_point last{};
    for (const auto& [sym, b] : bound_) last = std::max(last, b.used);
    const auto since = std::chrono::steady_clock::now() - last;
    if (!bound_.empty() && since < kRebindGuard) std::this_thread::sleep_for(kRebindGuard - since);
    for (const auto& [sym, b] : bound_) {
      std::vector<KeySym> none(static_cast<std::size_t>(per_keycode_), NoSymbol);
      XChangeKeyboardMapping(c_.get(), b.code, per_keycode_, none.data(), 1);
    }
    c_.sync_errors();
  }

  std::expected<void, InputError> init() {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c_.get(), &event_base, &error_base, &major, &minor)) {
      return std::unexpected(InputError::other("the X server has no XTEST extension"));
    }
    XDisplayKeycodes(c_.get(), &min_keycode_, &max_keycode_);
    int count = max_keycode_ - min_keycode_ + 1;
    KeySym* map = XGetKeyboardMapping(c_.get(), static_cast<KeyCode>(min_keycode_), count,
                                      &per_keycode_);
    if (!map) return std::unexpected(InputError::other("cannot read the X keyboard mapping"));
    for (int i = 0; i < count; ++i) {
      bool empty = std::all_of(map + i * per_keycode_, map + (i + 1) * per_keycode_,
                               [](KeySym s) { return s == NoSymbol; });
      if (empty) spare_.push_back(static_cast<KeyCode>(min_keycode_ + i));
    }
    XFree(map);
    // Keep a few unmapped codes for other programs that do the same; rotate through the rest,
    // so a keycode is rebound as seldom as possible.
    if (spare_.size() > 8) spare_.resize(spare_.size() - 4);
    return {};
  }

  std::expected<void, InputError> post(const InjectedEvent& e) override {
    if (c_.lost()) return lost();
    // Typed text ignores held modifiers: they are let go while characters are typed and
    // pressed again before anything else.
    if (std::holds_alternative<CharEvent>(e.event)) {
      suspend_modifiers();
    } else {
      if (typing_) (void)post_one(CharEvent{0, false});
      resume_locks();
      resume_modifiers(e.event);
    }
    std::expected<void, InputError> r = std::visit([&](const auto& ev) { return post_one(ev); },
                                                   e.event);
    XFlush(c_.get());
    if (c_.lost()) return lost();
    return r;
  }

 private:
  static std::unexpected<InputError> lost() {
    return std::unexpected(InputError::other("the X server connection was lost"));
  }

  // A button needs the pointer where the injector thinks it is; a move is always posted, since
  // the local user may have moved the pointer in between.
  void move(double x, double y, bool always) {
    int ix = clamp_to_i32(x), iy = clamp_to_i32(y);
    if (!always && last_x_ == ix && last_y_ == iy) return;
    XTestFakeMotionEvent(c_.get(), -1, ix, iy, CurrentTime);
    last_x_ = ix;
    last_y_ = iy;
  }

  std::expected<void, InputError> post_one(const MouseEvent& m) {
    const bool is_button = m.action == MouseAction::Down || m.action == MouseAction::Up;
    move(m.x, m.y, !is_button);
    if (m.action == MouseAction::Down || m.action == MouseAction::Up) {
      const MouseButtonInfo* b = mouse_button(m.button);
      if (!b) return std::unexpected(InputError::other("could not create mouse event"));
      XTestFakeButtonEvent(c_.get(), b->x_button, m.action == MouseAction::Down, CurrentTime);
    }
    return {};
  }

  std::expected<void, InputError> post_one(const ScrollEvent& s) {
    // Positive wheel 1 scrolls up (X button 4), positive wheel 2 scrolls left (button 6).
    int v = vertical_.clicks(s.wheel1);
    int h = horizontal_.clicks(s.wheel2);
    auto press = [&](unsigned button, int times) {
      for (int i = 0; i < times; ++i) {
        XTestFakeButtonEvent(c_.get(), button, True, CurrentTime);
        XTestFakeButtonEvent(c_.get(), button, False, CurrentTime);
      }
    };
    press(v > 0 ? 4 : 5, std::abs(v));
    press(h > 0 ? 6 : 7, std::abs(h));
    return {};
  }

  // The physical key the code names (evdev keycode + 8 on the usual servers); where that key is
  // not in the server's map, whichever key carries the code's keysym.
  KeyCode keycode_for(const keymap::KeyIdentity& k) {
    int physical = k.evdev + 8;
    if (physical >= min_keycode_ && physical <= max_keycode_ &&
        XkbKeycodeToKeysym(c_.get(), static_cast<KeyCode>(physical), 0, 0) != NoSymbol) {
      return static_cast<KeyCode>(physical);
    }
    return k.x_keysym ? XKeysymToKeycode(c_.get(), k.x_keysym) : 0;
  }

  std::expected<void, InputError> post_one(const KeyEvent& k) {
    if (!k.key) return {};
    KeyCode code = keycode_for(*k.key);
    if (code == 0) return {};  // this server has no such key
    XTestFakeKeyEvent(c_.get(), code, k.down, CurrentTime);
    std::erase(held_, code);
    if (k.down) held_.push_back(code);
    return {};
  }

  bool is_modifier(KeyCode code) {
    if (!modifiers_) {
      modifiers_.emplace();
      if (XModifierKeymap* map = XGetModifierMapping(c_.get())) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
          if (map->modifiermap[i] != 0) modifiers_->insert(map->modifiermap[i]);
        }
        XFreeModifiermap(map);
      }
    }
    return modifiers_->contains(code);
  }

  void suspend_modifiers() {
    for (KeyCode code : held_) {
      if (!is_modifier(code) || std::ranges::find(suspended_, code) != suspended_.end()) continue;
      XTestFakeKeyEvent(c_.get(), code, False, CurrentTime);
      suspended_.push_back(code);
    }
  }

  void resume_modifiers(const InjectedEvent::Event& next) {
    if (suspended_.empty()) return;
    // The next event may be the release of a suspended key: it is up already.
    std::optional<KeyCode> releasing;
    if (const auto* k = std::get_if<KeyEvent>(&next); k && k->key && !k->down) {
      releasing = keycode_for(*k->key);
    }
    for (KeyCode code : suspended_) {
      if (code == releasing) {
        std::erase(held_, code);
        continue;
      }
      XTestFakeKeyEvent(c_.get(), code, True, CurrentTime);
    }
    suspended_.clear();
  }

  // Where the current layout has a key for the keysym: that key and the modifiers (none,
  // Shift, AltGr or both) that give the keysym on it. Spare keys we rebind are never used here.
  struct LayoutKey {
    KeyCode code = 0;
    unsigned mods = 0;
  };

  void build_layout(unsigned group) {
    layout_.clear();
    layout_group_ = group;
    layout_dirty_ = false;
    shift_code_ = 0;
    level3_code_ = 0;
    level3_mask_ = 0;
    if (XModifierKeymap* map = XGetModifierMapping(c_.get())) {
      const int per = map->max_keypermod;
      for (int m = 0; m < 8; ++m) {
        for (int i = 0; i < per; ++i) {
          KeyCode k = map->modifiermap[m * per + i];
          if (k == 0) continue;
          if (m == ShiftMapIndex && shift_code_ == 0) shift_code_ = k;
          for (int level = 0; level < 4 && level3_code_ == 0; ++level) {
            if (XkbKeycodeToKeysym(c_.get(), k, 0, level) == XK_ISO_Level3_Shift) {
              level3_code_ = k;
              level3_mask_ = 1u << m;
            }
          }
        }
      }
      XFreeModifiermap(map);
    }
    XkbDescPtr xkb = XkbGetMap(c_.get(), XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb) return;
    std::vector<unsigned> choices = {0};
    if (shift_code_) choices.push_back(ShiftMask);
    if (level3_code_) choices.push_back(level3_mask_);
    if (shift_code_ && level3_code_) choices.push_back(ShiftMask | level3_mask_);
    const std::set<KeyCode> spare(spare_.begin(), spare_.end());
    for (unsigned mods : choices) {
      for (int k = min_keycode_; k <= max_keycode_; ++k) {
        const auto code = static_cast<KeyCode>(k);
        if (spare.contains(code) || code == shift_code_ || code == level3_code_) continue;
        unsigned used = 0;
        KeySym sym = NoSymbol;
        if (!XkbTranslateKeyCode(xkb, code, XkbBuildCoreState(mods, group), &used, &sym)) continue;
        if (sym == NoSymbol || is_modifier(code)) continue;
        layout_.try_emplace(sym, LayoutKey{code, mods});  // fewest modifiers first
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  // Notices layout changes made by others (setxkbmap, a desktop's layout switcher).
  void read_own_events() {
    while (XPending(c_.get()) > 0) {
      XEvent e;
      XNextEvent(c_.get(), &e);
      if (e.type == MappingNotify) {
        const int first = e.xmapping.first_keycode, last = first + e.xmapping.count - 1;
        bool ours = e.xmapping.request == MappingKeyboard;
        for (int k = first; ours && k <= last; ++k) {
          ours = std::ranges::find(spare_, static_cast<KeyCode>(k)) != spare_.end();
        }
        if (!ours) {
          layout_dirty_ = true;
          modifiers_.reset();
        }
        XRefreshKeyboardMapping(&e.xmapping);
      }
    }
  }

  // Typed text must not take the case or level of a locked Caps Lock (or any other lock): the
  // locks are let go while characters are typed and locked again before anything else.
  void suspend_locks(unsigned locked) {
    if (locked == 0) return;
    XkbLockModifiers(c_.get(), XkbUseCoreKbd, locked, 0);
    suspended_locks_ |= locked;
  }

  void resume_locks() {
    if (suspended_locks_ == 0) return;
    XkbLockModifiers(c_.get(), XkbUseCoreKbd, suspended_locks_, suspended_locks_);
    suspended_locks_ = 0;
  }

  void press_char_mods(unsigned mods, bool down) {
    if (mods & ShiftMask) XTestFakeKeyEvent(c_.get(), shift_code_, down, CurrentTime);
    if (mods & level3_mask_) XTestFakeKeyEvent(c_.get(), level3_code_, down, CurrentTime);
  }

  // A spare key bound to the keysym, rebinding the one unused longest. A key is rebound only
  // after the server has sent out the events that used it, and not while a client that reads
  // as events arrive may still be looking its old binding up.
  std::expected<KeyCode, InputError> spare_key(KeySym sym) {
    if (auto it = bound_.find(sym); it != bound_.end()) {
      lru_.remove(sym);
      lru_.push_back(sym);
      return it->second.code;
    }
    if (spare_.empty()) {
      return std::unexpected(InputError::other("the X keyboard map has no free key for typing"));
    }
    KeyCode code;
    if (bound_.size() < spare_.size()) {
      code = spare_[bound_.size()];
    } else {
      KeySym oldest = lru_.front();
      lru_.pop_front();
      const Binding old = bound_[oldest];
      bound_.erase(oldest);
      code = old.code;
      XSync(c_.get(), False);
      const auto since = std::chrono::steady_clock::now() - old.used;
      if (since < kRebindGuard) std::this_thread::sleep_for(kRebindGuard - since);
    }
    std::vector<KeySym> syms(static_cast<std::size_t>(per_keycode_), NoSymbol);
    syms[0] = sym;
    if (syms.size() > 1) syms[1] = sym;
    XChangeKeyboardMapping(c_.get(), code, per_keycode_, syms.data(), 1);
    // The new binding must be in place before the key event that uses it.
    if (int err = c_.sync_errors(); err != 0) {
      return std::unexpected(InputError::other("could not create key event"));
    }
    bound_[sym] = Binding{code, std::chrono::steady_clock::now()};
    lru_.push_back(sym);
    return code;
  }

  std::expected<void, InputError> post_one(const CharEvent& ch) {
    const KeySym sym = keysym_for(ch.ch);
    if (!ch.down) {
      if (!typing_) return {};
      XTestFakeKeyEvent(c_.get(), typing_->code, False, CurrentTime);
      press_char_mods(typing_->mods, false);
      if (auto it = bound_.find(sym); it != bound_.end() && it->second.code == typing_->code) {
        it->second.used = std::chrono::steady_clock::now();
      }
      typing_.reset();
      return {};
    }
    if (typing_) {  // a down without its up: let the earlier key go first
      XTestFakeKeyEvent(c_.get(), typing_->code, False, CurrentTime);
      press_char_mods(typing_->mods, false);
      typing_.reset();
    }
    read_own_events();
    XkbStateRec state{};
    if (XkbGetState(c_.get(), XkbUseCoreKbd, &state) != Success) {
      return std::unexpected(InputError::other("could not read the X keyboard state"));
    }
    suspend_locks(state.locked_mods);
    if (layout_dirty_ || layout_group_ != state.group) build_layout(state.group);
    LayoutKey key;
    if (auto it = layout_.find(sym); it != layout_.end()) {
      key = it->second;
    } else {
      auto code = spare_key(sym);
      if (!code) return std::unexpected(code.error());
      key = LayoutKey{*code, 0};
    }
    press_char_mods(key.mods, true);
    XTestFakeKeyEvent(c_.get(), key.code, True, CurrentTime);
    typing_ = key;
    return {};
  }

  // How long a client may take to read a key event before its key is bound to another keysym.
  // A busy machine can hold a reader back for a few hundred milliseconds; with about 15 spare
  // keys this still types some 30 characters a second from outside the layout.
  static constexpr auto kRebindGuard = std::chrono::milliseconds(500);

  struct Binding {
    KeyCode code = 0;
    std::chrono::steady_clock::time_point used;
  };

  Connection c_;
  int min_keycode_ = 8, max_keycode_ = 255, per_keycode_ = 1;
  std::vector<KeyCode> spare_;
  std::unordered_map<KeySym, Binding> bound_;
  std::list<KeySym> lru_;
  std::unordered_map<KeySym, LayoutKey> layout_;
  unsigned layout_group_ = ~0u;
  bool layout_dirty_ = true;
  KeyCode shift_code_ = 0, level3_code_ = 0;
  unsigned level3_mask_ = 0;
  unsigned suspended_locks_ = 0;
  std::optional<LayoutKey> typing_;  // the key of a typed character that is down
  WheelClicks vertical_, horizontal_;
  std::optional<int> last_x_, last_y_;
  std::vector<KeyCode> held_;       // keys we pressed, in press order
  std::vector<KeyCode> suspended_;  // held modifiers let go for typing
  std::optional<std::set<KeyCode>> modifiers_;
};

}  // namespace

std::expected<std::unique_ptr<EventPoster>, InputError> x11_poster(const std::string& display) {
  auto c = Connection::open(display);
  if (!c) return std::unexpected(InputError::other(c.error().to_string()));
  auto poster = std::make_unique<X11Poster>(std::move(*c));
  if (auto ok = poster->init(); !ok) return std::unexpected(ok.error());
  return poster;
}

std::expected<std::unique_ptr<InputInjector>, InputError> system() {
  const auto layer = wayland::system_layer();
  auto poster = layer == wayland::Layer::Mutter   ? mutter_poster()
                : layer == wayland::Layer::Portal ? portal_poster()
                                                  : x11_poster();
  if (!poster) return std::unexpected(poster.error());
  return std::make_unique<PostingInjector>(std::move(*poster));
}

bool permission_granted() { return true; }
bool ensure_permission() { return true; }

}  // namespace tervalon::input
