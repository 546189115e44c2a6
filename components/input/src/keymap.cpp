/*
 * Ties each key name to a virtual key number, an X keysym and a Linux evdev code in one constant
 * table, and finds rows by name or by evdev code. Searches return pointers into that table, which
 * stay valid while the program runs, so events can carry them without copying or freeing.
 * PostingInjector goes from a name to its row; X11Tap goes from a device's key code back to the
 * name, which BlockFilter compares with "Escape".
 */
#include "tervalon/input/keymap.h"

#include <algorithm>
#include <array>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

namespace tervalon::input::keymap {
namespace {

// Marks a row without a virtual key number. Zero could not serve for this, because 0 is the number
// of KeyA; users must test whether a value is present, not whether it is nonzero.
constexpr std::optional<std::uint16_t> none = std::nullopt;

// clang-format off
constexpr std::array kTable = {
  // letters
  KeyIdentity{"KeyA", 0, XK_a, KEY_A}, KeyIdentity{"KeyB", 11, XK_b, KEY_B},
  KeyIdentity{"KeyC", 8, XK_c, KEY_C}, KeyIdentity{"KeyD", 2, XK_d, KEY_D},
  KeyIdentity{"KeyE", 14, XK_e, KEY_E}, KeyIdentity{"KeyF", 3, XK_f, KEY_F},
  KeyIdentity{"KeyG", 5, XK_g, KEY_G}, KeyIdentity{"KeyH", 4, XK_h, KEY_H},
  KeyIdentity{"KeyI", 34, XK_i, KEY_I}, KeyIdentity{"KeyJ", 38, XK_j, KEY_J},
  KeyIdentity{"KeyK", 40, XK_k, KEY_K}, KeyIdentity{"KeyL", 37, XK_l, KEY_L},
  KeyIdentity{"KeyM", 46, XK_m, KEY_M}, KeyIdentity{"KeyN", 45, XK_n, KEY_N},
  KeyIdentity{"KeyO", 31, XK_o, KEY_O}, KeyIdentity{"KeyP", 35, XK_p, KEY_P},
  KeyIdentity{"KeyQ", 12, XK_q, KEY_Q}, KeyIdentity{"KeyR", 15, XK_r, KEY_R},
  KeyIdentity{"KeyS", 1, XK_s, KEY_S}, KeyIdentity{"KeyT", 17, XK_t, KEY_T},
  KeyIdentity{"KeyU", 32, XK_u, KEY_U}, KeyIdentity{"KeyV", 9, XK_v, KEY_V},
  KeyIdentity{"KeyW", 13, XK_w, KEY_W}, KeyIdentity{"KeyX", 7, XK_x, KEY_X},
  KeyIdentity{"KeyY", 16, XK_y, KEY_Y}, KeyIdentity{"KeyZ", 6, XK_z, KEY_Z},
  // digits
  KeyIdentity{"Digit0", 29, XK_0, KEY_0}, KeyIdentity{"Digit1", 18, XK_1, KEY_1},
  KeyIdentity{"Digit2", 19, XK_2, KEY_2}, KeyIdentity{"Digit3", 20, XK_3, KEY_3},
  KeyIdentity{"Digit4", 21, XK_4, KEY_4}, KeyIdentity{"Digit5", 23, XK_5, KEY_5},
  KeyIdentity{"Digit6", 22, XK_6, KEY_6}, KeyIdentity{"Digit7", 26, XK_7, KEY_7},
  KeyIdentity{"Digit8", 28, XK_8, KEY_8}, KeyIdentity{"Digit9", 25, XK_9, KEY_9},
  // punctuation
  KeyIdentity{"Backquote", 50, XK_grave, KEY_GRAVE},
  KeyIdentity{"Backslash", 42, XK_backslash, KEY_BACKSLASH},
  KeyIdentity{"BracketLeft", 33, XK_bracketleft, KEY_LEFTBRACE},
  KeyIdentity{"BracketRight", 30, XK_bracketright, KEY_RIGHTBRACE},
  KeyIdentity{"Comma", 43, XK_comma, KEY_COMMA},
  KeyIdentity{"Equal", 24, XK_equal, KEY_EQUAL},
  KeyIdentity{"IntlBackslash", 10, XK_less, KEY_102ND},
  KeyIdentity{"IntlRo", 94, XK_backslash, KEY_RO},
  KeyIdentity{"IntlYen", 93, XK_yen, KEY_YEN},
  KeyIdentity{"Minus", 27, XK_minus, KEY_MINUS},
  KeyIdentity{"Period", 47, XK_period, KEY_DOT},
  KeyIdentity{"Quote", 39, XK_apostrophe, KEY_APOSTROPHE},
  KeyIdentity{"Semicolon", 41, XK_semicolon, KEY_SEMICOLON},
  KeyIdentity{"Slash", 44, XK_slash, KEY_SLASH},
  // modifiers and editing
  KeyIdentity{"AltLeft", 58, XK_Alt_L, KEY_LEFTALT},
  KeyIdentity{"AltRight", 61, XK_Alt_R, KEY_RIGHTALT},
  KeyIdentity{"Backspace", 51, XK_BackSpace, KEY_BACKSPACE},
  KeyIdentity{"CapsLock", 57, XK_Caps_Lock, KEY_CAPSLOCK},
  KeyIdentity{"ContextMenu", 110, XK_Menu, KEY_COMPOSE},
  KeyIdentity{"ControlLeft", 59, XK_Control_L, KEY_LEFTCTRL},
  KeyIdentity{"ControlRight", 62, XK_Control_R, KEY_RIGHTCTRL},
  KeyIdentity{"Enter", 36, XK_Return, KEY_ENTER},
  KeyIdentity{"MetaLeft", 55, XK_Super_L, KEY_LEFTMETA},
  KeyIdentity{"MetaRight", 54, XK_Super_R, KEY_RIGHTMETA},
  KeyIdentity{"ShiftLeft", 56, XK_Shift_L, KEY_LEFTSHIFT},
  KeyIdentity{"ShiftRight", 60, XK_Shift_R, KEY_RIGHTSHIFT},
  KeyIdentity{"Space", 49, XK_space, KEY_SPACE},
  KeyIdentity{"Tab", 48, XK_Tab, KEY_TAB},
  KeyIdentity{"Lang1", 104, XK_Hangul, KEY_HANGEUL},
  KeyIdentity{"Lang2", 102, XK_Hangul_Hanja, KEY_HANJA},
  // Fn is handled by keyboard firmware on PCs: X has no keysym for it.
  KeyIdentity{"Fn", 63, 0, KEY_FN},
  // navigation
  KeyIdentity{"Delete", 117, XK_Delete, KEY_DELETE},
  KeyIdentity{"End", 119, XK_End, KEY_END},
  KeyIdentity{"Home", 115, XK_Home, KEY_HOME},
  KeyIdentity{"Insert", 114, XK_Insert, KEY_INSERT},
  KeyIdentity{"PageDown", 121, XK_Page_Down, KEY_PAGEDOWN},
  KeyIdentity{"PageUp", 116, XK_Page_Up, KEY_PAGEUP},
  KeyIdentity{"ArrowDown", 125, XK_Down, KEY_DOWN},
  KeyIdentity{"ArrowLeft", 123, XK_Left, KEY_LEFT},
  KeyIdentity{"ArrowRight", 124, XK_Right, KEY_RIGHT},
  KeyIdentity{"ArrowUp", 126, XK_Up, KEY_UP},
  // numeric keypad
  KeyIdentity{"NumLock", 71, XK_Num_Lock, KEY_NUMLOCK},
  KeyIdentity{"Numpad0", 82, XK_KP_0, KEY_KP0}, KeyIdentity{"Numpad1", 83, XK_KP_1, KEY_KP1},
  KeyIdentity{"Numpad2", 84, XK_KP_2, KEY_KP2}, KeyIdentity{"Numpad3", 85, XK_KP_3, KEY_KP3},
  KeyIdentity{"Numpad4", 86, XK_KP_4, KEY_KP4}, KeyIdentity{"Numpad5", 87, XK_KP_5, KEY_KP5},
  KeyIdentity{"Numpad6", 88, XK_KP_6, KEY_KP6}, KeyIdentity{"Numpad7", 89, XK_KP_7, KEY_KP7},
  KeyIdentity{"Numpad8", 91, XK_KP_8, KEY_KP8}, KeyIdentity{"Numpad9", 92, XK_KP_9, KEY_KP9},
  KeyIdentity{"NumpadAdd", 69, XK_KP_Add, KEY_KPPLUS},
  KeyIdentity{"NumpadComma", 95, XK_KP_Separator, KEY_KPCOMMA},
  KeyIdentity{"NumpadDecimal", 65, XK_KP_Decimal, KEY_KPDOT},
  KeyIdentity{"NumpadDivide", 75, XK_KP_Divide, KEY_KPSLASH},
  KeyIdentity{"NumpadEnter", 76, XK_KP_Enter, KEY_KPENTER},
  KeyIdentity{"NumpadEqual", 81, XK_KP_Equal, KEY_KPEQUAL},
  KeyIdentity{"NumpadMultiply", 67, XK_KP_Multiply, KEY_KPASTERISK},
  KeyIdentity{"NumpadSubtract", 78, XK_KP_Subtract, KEY_KPMINUS},
  // function keys
  KeyIdentity{"Escape", 53, XK_Escape, KEY_ESC},
  KeyIdentity{"F1", 122, XK_F1, KEY_F1}, KeyIdentity{"F2", 120, XK_F2, KEY_F2},
  KeyIdentity{"F3", 99, XK_F3, KEY_F3}, KeyIdentity{"F4", 118, XK_F4, KEY_F4},
  KeyIdentity{"F5", 96, XK_F5, KEY_F5}, KeyIdentity{"F6", 97, XK_F6, KEY_F6},
  KeyIdentity{"F7", 98, XK_F7, KEY_F7}, KeyIdentity{"F8", 100, XK_F8, KEY_F8},
  KeyIdentity{"F9", 101, XK_F9, KEY_F9}, KeyIdentity{"F10", 109, XK_F10, KEY_F10},
  KeyIdentity{"F11", 103, XK_F11, KEY_F11}, KeyIdentity{"F12", 111, XK_F12, KEY_F12},
  KeyIdentity{"F13", 105, XK_F13, KEY_F13}, KeyIdentity{"F14", 107, XK_F14, KEY_F14},
  KeyIdentity{"F15", 113, XK_F15, KEY_F15}, KeyIdentity{"F16", 106, XK_F16, KEY_F16},
  KeyIdentity{"F17", 64, XK_F17, KEY_F17}, KeyIdentity{"F18", 79, XK_F18, KEY_F18},
  KeyIdentity{"F19", 80, XK_F19, KEY_F19}, KeyIdentity{"F20", 90, XK_F20, KEY_F20},
  // media
  KeyIdentity{"AudioVolumeDown", 73, XF86XK_AudioLowerVolume, KEY_VOLUMEDOWN},
  KeyIdentity{"AudioVolumeMute", 74, XF86XK_AudioMute, KEY_MUTE},
  KeyIdentity{"AudioVolumeUp", 72, XF86XK_AudioRaiseVolume, KEY_VOLUMEUP},
  // known, but ignored: they have no virtual key number
  KeyIdentity{"Convert", none, XK_Henkan, KEY_HENKAN},
  KeyIdentity{"KanaMode", none, XK_Hiragana_Katakana, KEY_KATAKANAHIRAGANA},
  KeyIdentity{"NonConvert", none, XK_Muhenkan, KEY_MUHENKAN},
  KeyIdentity{"PrintScreen", none, XK_Print, KEY_SYSRQ},
  KeyIdentity{"ScrollLock", none, XK_Scroll_Lock, KEY_SCROLLLOCK},
  KeyIdentity{"MediaPlayPause", none, XF86XK_AudioPlay, KEY_PLAYPAUSE},
  KeyIdentity{"MediaStop", none, XF86XK_AudioStop, KEY_STOPCD},
  KeyIdentity{"MediaTrackNext", none, XF86XK_AudioNext, KEY_NEXTSONG},
  KeyIdentity{"MediaTrackPrevious", none, XF86XK_AudioPrev, KEY_PREVIOUSSONG},
};
// clang-format on

}  // namespace

// A view of the table itself, in row order, with nothing copied. Whoever reads keysyms from it
// must expect the Fn row, where the keysym is 0 because there is none.
std::span<const KeyIdentity> table() { return kTable; }

// Matches the whole name, including case: "KeyA" is found, while "keya", "A" and an empty name
// give null. A row being found does not mean the key can be injected, since PostingInjector::key
// also wants a virtual key number.
const KeyIdentity* find(std::string_view code) {
  // A linear search that stops at the first match, so names must stay unique: a second row with
  // the same name would not be reached from here. The order of the rows has no other effect on the
  // result.
  auto it = std::ranges::find(kTable, code, &KeyIdentity::code);
  return it == kTable.end() ? nullptr : &*it;
}

// Expects the kernel's code, not X's key code, which is higher by 8. X11Tap subtracts that first:
// key code 9 becomes 1, which is KEY_ESC, and the Escape row is found. Codes without a row, 0
// among them, give null, which X11Tap passes on as an empty name.
const KeyIdentity* find_by_evdev(std::uint16_t evdev) {
  // No two rows share an evdev code, so there is one match at most. Keysyms would not work as a
  // search key in the same way: Backslash and IntlRo both have XK_backslash.
  auto it = std::ranges::find(kTable, evdev, &KeyIdentity::evdev);
  return it == kTable.end() ? nullptr : &*it;
}

// An empty result has two causes that look alike here: the name is not in the table, or its row
// has no number, as with PrintScreen. Callers who need to tell them apart should use find. "Enter"
// gives 36 and "KeyA" gives 0, which is a valid answer.
std::optional<std::uint16_t> lookup(std::string_view code) {
  const KeyIdentity* k = find(code);
  return k ? k->virtual_key : std::nullopt;
}

// Works on the name alone, without the table. Left and right keys give the same Modifier, so the
// flags built from it do not show which side is held. PostingInjector::key uses the value as a bit
// mask, so each Modifier needs bits of its own. It also calls find first, so a name added here has
// no effect there without a table row that has a virtual key number.
std::optional<Modifier> modifier(std::string_view code) {
  if (code == "ShiftLeft" || code == "ShiftRight") return Modifier::Shift;
  if (code == "ControlLeft" || code == "ControlRight") return Modifier::Control;
  if (code == "AltLeft" || code == "AltRight") return Modifier::Alt;
  if (code == "MetaLeft" || code == "MetaRight") return Modifier::Meta;
  // CapsLock, NumLock and Fn end up here too: PostingInjector posts them like ordinary keys and
  // leaves its flags alone.
  return std::nullopt;
}

}  // namespace tervalon::input::keymap
